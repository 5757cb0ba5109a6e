/*
 * Tests the logging layer in two ways. Console scenarios run in a child process through
 * run_log_child: its stdout is the logged text, and its stderr carries the thread id, the level
 * counters and a macro's line. Other tests drive logger subclasses and helpers in this process.
 * normalise checks each line's timestamp against the clock and its thread id against the child's,
 * then replaces both with placeholders so that line() can build the exact expected bytes.
 * RecordingLogger captures what reaches log(), and the va_list helpers let the variadic tests call
 * logv and formatv.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "log_child.h"

using kel::util::Color;
using kel::util::Console;
using kel::util::log_saver;
using kel::util::logger;
using kel::util::unified_out;

namespace {

// Each console line starts with kReset and ends with kRestore, as the raw pattern in
// WarningLineIsColouredAndCounted confirms.
const std::string kReset = "\033[00000m";
const std::string kRestore = "\033[00000m\033[22;37m";

// One console line as the console logger writes it, with the time and the
// thread id replaced by "TIME" and "TID".
std::string line(const std::string& foreground, const char* letter, const std::string& text) {
    // For example, line(fg, "W", "x=5") gives kReset, fg, "[TIME] [TID] [W] x=5", a newline and
    // then kRestore.
    return kReset + foreground + "[TIME] [TID] [" + letter + "] " + text + "\n" + kRestore;
}

// Parses a logged local time to seconds since the epoch; a tm_isdst of -1 makes mktime work out
// daylight saving itself, so the comparison with time() holds across a change.
time_t parse_local(const std::string& text) {
    struct tm fields = {};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr) << text;
    fields.tm_isdst = -1;
    return mktime(&fields);
}

// Replaces each line's time and thread id by placeholders after checking them:
// the time is the local time now, the thread id the child's.
std::string normalise(const ChildOutput& child) {
    std::smatch tid_match;
    std::regex tid_re("tid=(\\d+)");
    // If the child reported no tid= on stderr, tid stays empty and the thread check below is
    // skipped.
    std::string tid = std::regex_search(child.err, tid_match, tid_re) ? tid_match[1].str() : "";
    // Matches the bracketed time with milliseconds, the bracketed thread id and the space after
    // it, leaving the colour code before and the level letter after in place.
    std::regex head("\\[(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})\\.\\d{3}\\] \\[(\\d+)\\] ");
    std::string result;
    auto begin = std::sregex_iterator(child.out.begin(), child.out.end(), head);
    size_t last = 0;
    time_t now = ::time(nullptr);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        // A line passes if its time, read to the second, is within 30 seconds of now, which leaves
        // room for a slow child.
        EXPECT_LE(std::labs(static_cast<long>(parse_local(m[1].str()) - now)), 30L) << m[1].str();
        if (!tid.empty()) {
            EXPECT_EQ(m[2].str(), tid);
        }
        // Copies the text between the previous header and this one unchanged, so colour codes and
        // messages survive.
        result += child.out.substr(last, static_cast<size_t>(m.position(0)) - last);
        result += "[TIME] [TID] ";
        last = static_cast<size_t>(m.position(0) + m.length(0));
    }
    // The tail after the last header, including the final kRestore, is kept; output with no header
    // comes back as it is.
    result += child.out.substr(last);
    return result;
}

ChildOutput run_ok(const std::string& scenario) {
    ChildOutput child = run_log_child(scenario);
    // Only a normal exit with status 0 passes, but the output is still returned so that the test
    // can report what the child printed.
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << scenario << " " << child.status;
    return child;
}

// Records what reaches a logger subclass, printing nothing.
class RecordingLogger : public logger {
public:
    // Overrides only log, so level counting stays in the base class, as the count checks below
    // show.
    void log(LogLevelType level, const std::string& text) override {
        lines.emplace_back(level, text);
    }
    std::vector<std::pair<LogLevelType, std::string>> lines;
};

// logv and formatv take a va_list, so each helper opens one from its own arguments and closes it
// after the call.
void logv_helper(logger& l, logger::LogLevelType level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    l.logv(level, fmt, args);
    va_end(args);
}

std::string formatv_helper(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = logger::formatv(fmt, args);
    va_end(args);
    return text;
}

}  // namespace

TEST(ConsoleLogTest, WarningLineIsColouredAndCounted) {
    ChildOutput child = run_ok("warning");
    EXPECT_EQ(normalise(child), line("\033[01;33m", "W", "x=5"));
    // The counts= text on the child's stderr lists three counters.
    EXPECT_NE(child.err.find("counts=1,0,0"), std::string::npos) << child.err;
    // The whole raw line, byte for byte around the variable fields.
    EXPECT_TRUE(std::regex_match(
        child.out, std::regex("\x1b\\[00000m\x1b\\[01;33m\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] "
                              "\\[\\d+\\] \\[W\\] x=5\n\x1b\\[00000m\x1b\\[22;37m")))
        << child.out;
}

TEST(ConsoleLogTest, EachLevelHasItsLetterAndColour) {
    ChildOutput child = run_ok("levels");
    EXPECT_EQ(normalise(child), line("\033[01;32m", "D", "d0") + line("\033[22;37m", "I", "i1") +
                                    line("\033[01;33m", "W", "w2") + line("\033[01;31m", "E", "e3") +
                                    line("\033[01;35m", "F", "f4"));
    // There are five lines, one per level, yet all three counters read 1, so two of the levels are
    // never counted.
    EXPECT_NE(child.err.find("counts=1,1,1"), std::string::npos) << child.err;
}

TEST(ConsoleLogTest, MinimumLevelFiltersButStillCounts) {
    ChildOutput child = run_ok("min_level");
    // The child's minimum level hides everything but the error line, while the counters still
    // record the hidden lines.
    EXPECT_EQ(normalise(child), line("\033[01;31m", "E", "shown"));
    EXPECT_NE(child.err.find("counts=1,1,0"), std::string::npos) << child.err;
}

TEST(ConsoleLogTest, ClosedConsolePrintsNothingButCounts) {
    ChildOutput child = run_ok("closed");
    // A closed console writes nothing, yet the counters still move.
    EXPECT_EQ(child.out, "");
    EXPECT_NE(child.err.find("counts=1,1,2"), std::string::npos) << child.err;
}

TEST(ConsoleLogTest, StreamLinesCarryTheirPrefix) {
    ChildOutput child = run_ok("savers");
    std::smatch m;
    // The child reports the line of its macro call, so the expected prefix need not hard-code it.
    ASSERT_TRUE(std::regex_search(child.err, m, std::regex("macro_line=(\\d+)"))) << child.err;
    EXPECT_EQ(normalise(child), line("\033[01;31m", "E", "[handle_idle:410] lost") +
                                    line("\033[22;37m", "I", "[tcp:connect:7] ok 42") +
                                    line("\033[01;33m", "W", "[operator():" + m[1].str() + "] macro 1.5") +
                                    line("\033[01;32m", "D", "plain"));
    EXPECT_NE(child.err.find("counts=1,1,0"), std::string::npos) << child.err;
}

TEST(ConsoleLogTest, EmptyFormatsPrintNothingWhileAnEmptyStreamLinePrints) {
    ChildOutput child = run_ok("empty");
    // Of the child's empty lines, only the stream one prints, as a warning with empty text.
    EXPECT_EQ(normalise(child), line("\033[01;33m", "W", ""));
    EXPECT_NE(child.err.find("counts=1,0,0"), std::string::npos) << child.err;
}

TEST(ConsoleLogTest, UnknownLevelHasNoColourAndNoLetter) {
    ChildOutput child = run_ok("bad_level");
    // An unknown level gets neither kReset nor a colour, and its letter is empty, but kRestore is
    // still written after the newline.
    EXPECT_EQ(normalise(child), "[TIME] [TID] [] odd\n" + kRestore);
}

TEST(ConsoleLogTest, LinesAfterExitCleanUpAreDropped) {
    ChildOutput child = run_ok("destroyed");
    // Nothing the child logs after exit clean-up reaches stdout; only its own null=1 report does.
    EXPECT_EQ(child.out, "null=1\n");
}

TEST(ConsoleLogTest, InstalledSubclassReceivesLinesAndBaseCounts) {
    ChildOutput child = run_ok("subclass");
    // The installed subclass prints lines in its own form, while the base class still counts them.
    EXPECT_EQ(child.out, "plain 3 <e1>\nplain 2 <w>\nplain 1 <i>\n");
    EXPECT_NE(child.err.find("counts=1,1,0"), std::string::npos) << child.err;
}

TEST(ConsoleLogTest, LoggerExceptionReachesPrintfCallerButEndsProcessInSaver) {
    // run_log_child is called directly because this child is expected to die by SIGABRT, which
    // run_ok would treat as a bad exit; the exception from the printf-style call was caught and
    // printed before that.
    ChildOutput child = run_log_child("saver_throws");
    EXPECT_EQ(child.out, "caught boom\n");
    EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT) << child.status;
}

TEST(LoggerTest, CountsLevelsTwoToFourBeforeFiltering) {
    RecordingLogger l;
    l.set_level(logger::kFatal);
    EXPECT_EQ(l.get_level(), logger::kFatal);
    logv_helper(l, logger::kWarning, "w%d", 1);
    logv_helper(l, logger::kError, "e");
    logv_helper(l, logger::kFatal, "f");
    logv_helper(l, logger::kDebug, "d");
    logv_helper(l, logger::kWarning, "");
    logv_helper(l, logger::kWarning, nullptr);
    kel::util::stream s;
    l.logv(logger::kWarning, s);
    // Warnings count 2 even though the level is kFatal, so counting happens before the level
    // filter.
    EXPECT_EQ(l.get_type_count(logger::kWarning), 2);
    EXPECT_EQ(l.get_type_count(logger::kError), 1);
    EXPECT_EQ(l.get_type_count(logger::kFatal), 1);
    EXPECT_EQ(l.get_type_count(logger::kDebug), 0);
    // A level outside the counted range reads as 0.
    EXPECT_EQ(l.get_type_count(static_cast<logger::LogLevelType>(7)), 0);
    // Five of the seven calls reach log, with w1 first and an empty text last.
    ASSERT_EQ(l.lines.size(), 5u);
    EXPECT_EQ(l.lines[0].second, "w1");
    EXPECT_EQ(l.lines[4].second, "");
    // log_count for info adds nothing, since only levels two to four are counted.
    l.log_count(logger::kInfo);
    EXPECT_EQ(l.get_type_count(logger::kInfo), 0);
}

TEST(LoggerTest, FormatsAnyLength) {
    EXPECT_EQ(formatv_helper("%s-%d", "a", 1), "a-1");
    std::string big(5000, 'k');
    // A 5000-character argument checks that the formatted text is not cut off at some fixed
    // length.
    EXPECT_EQ(formatv_helper("%s!", big.c_str()), big + "!");
    EXPECT_EQ(formatv_helper("%s", ""), "");
}

TEST(LoggerTest, CurrentTimeHasMilliseconds) {
    EXPECT_TRUE(std::regex_match(logger::get_current_time(),
                                 std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}")))
        << logger::get_current_time();
}

TEST(UnifiedOutTest, SetIgnoresNullAndRoutesLines) {
    unified_out* out = unified_out::instance();
    ASSERT_EQ(unified_out::get_instance(), out);
    std::shared_ptr<logger> before = out->get();
    // set ignores a null logger and leaves the current one installed.
    out->set(nullptr);
    EXPECT_EQ(out->get(), before);

    auto recorder = std::make_shared<RecordingLogger>();
    out->set(recorder);
    unified_out::info_out("n=%d", 3);
    log_saver("fn", 12, logger::kError).fs() << "text " << 'c' << ' ' << true;
    KEL_LOG_INFO << "macro";
    KEL_PLAIN_LOG(1) << "no prefix";
    // The previous logger is restored before any ASSERT can return early, so a failure here does
    // not leave the recorder installed for later tests.
    out->set(before);

    ASSERT_EQ(recorder->lines.size(), 4u);
    EXPECT_EQ(recorder->lines[0].second, "n=3");
    EXPECT_EQ(recorder->lines[1].first, logger::kError);
    // The saver adds the function and line it was given as a prefix, and writes the char and the
    // bool as c and true.
    EXPECT_EQ(recorder->lines[1].second, "[fn:12] text c true");
    // KEL_LOG_INFO takes its prefix from the enclosing function, which for a gtest body is
    // TestBody.
    EXPECT_EQ(recorder->lines[2].second.find("[TestBody:"), 0u) << recorder->lines[2].second;
    EXPECT_EQ(recorder->lines[3].second, "no prefix");
    EXPECT_EQ(recorder->get_type_count(logger::kError), 1);
}

TEST(ConsoleTest, EscapeTable) {
    const char* foreground[16] = {"\033[22;30m", "\033[22;34m", "\033[22;32m", "\033[22;36m",
                                  "\033[22;31m", "\033[22;35m", "\033[22;33m", "\033[22;37m",
                                  "\033[01;30m", "\033[01;34m", "\033[01;32m", "\033[01;36m",
                                  "\033[01;31m", "\033[01;35m", "\033[01;33m", "\033[01;37m"};
    const char* background[16] = {"\033[00000m", "\033[02;44m", "\033[02;42m", "\033[02;46m",
                                  "\033[02;41m", "\033[02;45m", "\033[02;43m", "\033[02;47m",
                                  "\033[00;40m", "\033[00;44m", "\033[00;42m", "\033[00;46m",
                                  "\033[00;41m", "\033[00;45m", "\033[00;43m", "\033[00;47m"};
    // Each of the 16 Color values, cast from its index, must give the escapes found at that index
    // in both tables.
    for (int i = 0; i < 16; ++i) {
        EXPECT_STREQ(Console::foreground_escape(static_cast<Color>(i)), foreground[i]) << i;
        EXPECT_STREQ(Console::background_escape(static_cast<Color>(i)), background[i]) << i;
    }
}
