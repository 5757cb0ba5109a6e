/*
 * Tests the rpc Log writer, which logs through a named spdlog logger into files under a directory:
 * with a zero size limit the file name carries the local date and rolls with the day, otherwise
 * files roll by size into numbered siblings. Each LogTest gets its own temporary directory and a
 * log name unique within the process, saves the process logger and restores it afterwards, and
 * drops the spdlog logger of that name. Tests read the files back to check line format, rotation,
 * level filtering, push callbacks, sharing of a name and writes from many threads. The InnerLog
 * tests cover the helpers for MiB sizes, the delay to the first tick after local midnight,
 * installing a Log as the process logger and scheduling that tick on an event loop.
 */
#include "rpc/log/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/fs/path.h"
#include "core/log/log.h"
#include "core/timer/event_loop.h"
#include "core/timer/event_pool.h"
#include "rpc/log/inner_log.h"
#include "support/temp_root.h"

namespace kel {
namespace rpc {
namespace log {
namespace {

namespace fs = std::filesystem;
using Level = util::logger::LogLevelType;

// When the file cannot be opened nothing is inserted, so the result is an empty string and find()
// checks simply report the text as absent.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// getline drops the newline, so a file ending in one gives no empty last element.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The file names (not paths) of a directory, sorted.
std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    // directory_iterator throws if the directory is missing, so this is only called after a Log
    // has created it.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The daily file name spdlog uses for `name` at time `tp`.
std::string daily_name(const std::string& name, std::chrono::system_clock::time_point tp) {
    // localtime_r gives the local calendar date rather than UTC; the result is the name, an
    // underscore, the date as YYYY-MM-DD, then ".log".
    std::time_t t = std::chrono::system_clock::to_time_t(tp);
    struct tm local;
    ::localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    return name + "_" + date + ".log";
}

// A logger that keeps every line it is given.
class CapturingLogger : public util::logger {
public:
    void log(LogLevelType level, const std::string& text) override {
        // Log and unified_out may call from several threads, so appends to lines are serialised.
        std::lock_guard<std::mutex> lock(m_mutex);
        lines.emplace_back(level, text);
    }
    std::vector<std::pair<LogLevelType, std::string>> lines;

private:
    std::mutex m_mutex;
};

// A scratch log directory (ending in "/") and a log name unique to the test;
// the spdlog logger of that name is dropped afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = kel_test::make_temp_dir("kel_log_");
        ASSERT_FALSE(m_root.empty());
        m_dir = m_root + "/log/";
        static std::atomic<int> serial{0};
        // The process id plus a counter shared by all tests give each test a distinct spdlog
        // registry name, so no test picks up a logger left by another.
        m_name = "svc" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
        // Some tests replace the process logger, so the current one is saved for TearDown.
        m_previous = util::unified_out::instance()->get();
    }
    void TearDown() override {
        util::unified_out::instance()->set(m_previous);
        spdlog::drop(m_name);
        fs::remove_all(m_root);
    }

    // Path of the current size-rotated file; dated files use daily_name instead.
    std::string file() const { return m_dir + m_name + ".log"; }

    std::string m_root;
    std::string m_dir;
    std::string m_name;
    std::shared_ptr<util::logger> m_previous;
};

TEST_F(LogTest, LinesCarryDateThreadLevelAndTextAndAreFlushedAtOnce) {
    Log log(m_dir, m_name, 3, 0);
    ASSERT_TRUE(log.is_open());
    // Braces and %s are written literally, so log() does not treat its text as a format string.
    log.log(util::logger::kInfo, "hello {} %s");
    std::vector<std::string> lines = lines_of(daily_name(m_dir + m_name, std::chrono::system_clock::now()));
    // The first line is the creation line the Log writes about itself; both lines are readable at
    // once without any flush call.
    ASSERT_EQ(lines.size(), 2u);
    // Each line begins with a bracketed local time with six-digit microseconds, then [name:pid],
    // then the thread id in brackets.
    const std::string head = "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\] \\[" + m_name + ":" +
                             std::to_string(::getpid()) + "\\]\\[\\d+\\] ";
    // The creation line gives the name, the undated path directory+name+".log" and the file limit
    // 3.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "\\[I\\] create log: " + m_name + ", " +
                                                      m_dir + m_name + "\\.log, 3$")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + "\\[I\\] hello \\{\\} %s$"))) << lines[1];
}

TEST_F(LogTest, SizeRotationKeepsMaxFilesOfAboutMaxSizeEach) {
    // A 1024-byte cap with 2 kept files gives the current file plus .1 and .2; 100 lines of more
    // than 80 bytes each exceed 8000 bytes, far more than three files hold, so the oldest lines
    // are discarded.
    Log log(m_dir, m_name, 2, 1024);
    ASSERT_TRUE(log.is_open());
    const std::string filler(80, 'x');
    for (int i = 0; i < 100; ++i) log.log(util::logger::kInfo, "line " + std::to_string(i) + " " + filler);

    EXPECT_EQ(files_in(m_dir), (std::set<std::string>{m_name + ".log", m_name + ".1.log", m_name + ".2.log"}));
    for (const char* suffix : {".log", ".1.log", ".2.log"}) {
        EXPECT_LE(fs::file_size(m_dir + m_name + suffix), 1024u) << suffix;
    }
    // The newest line is in the current file; the oldest ones are gone.
    EXPECT_NE(read_file(file()).find("line 99 "), std::string::npos);
    std::string all = read_file(file()) + read_file(m_dir + m_name + ".1.log") +
                      read_file(m_dir + m_name + ".2.log");
    EXPECT_EQ(all.find("line 0 "), std::string::npos);
}

TEST_F(LogTest, SizeRotationMovesTheFileOfAnEarlierRunAside) {
    {
        Log first(m_dir, m_name, 2, 1 << 20);
        first.log(util::logger::kInfo, "earlier run");
    }
    spdlog::drop(m_name);
    Log second(m_dir, m_name, 2, 1 << 20);
    second.log(util::logger::kInfo, "this run");
    EXPECT_NE(read_file(m_dir + m_name + ".1.log").find("earlier run"), std::string::npos);
    EXPECT_EQ(read_file(file()).find("earlier run"), std::string::npos);
    EXPECT_NE(read_file(file()).find("this run"), std::string::npos);
}

TEST_F(LogTest, DailyFilesRotateWithTheDayAndKeepMaxFiles) {
    // Daily mode with 2 kept files.
    Log log(m_dir, m_name, 2, 0);
    ASSERT_TRUE(log.is_open());
    std::atomic<int> days{0};
    const auto start = std::chrono::system_clock::now();
    auto at = [&](int d) { return start + std::chrono::hours(24) * d; };
    // The injected clock makes each line's time the start time plus days × 24 hours, so every loop
    // step writes into a new dated file.
    log.set_clock([&] { return at(days.load()); });

    std::vector<std::string> names;
    for (int d = 0; d < 4; ++d) {
        days = d;
        log.log(util::logger::kInfo, "day " + std::to_string(d));
        names.push_back(daily_name(m_name, at(d)));
        EXPECT_NE(read_file(m_dir + names.back()).find("day " + std::to_string(d)), std::string::npos);
    }
    // Only the files of the last two days remain, each with its own day's line.
    EXPECT_EQ(files_in(m_dir), (std::set<std::string>{names[2], names[3]}));
    std::string last = read_file(m_dir + names[3]);
    EXPECT_EQ(last.find("day 2"), std::string::npos);
    // The 10-character date after the name and underscore; the rfind at position 0 is a
    // starts-with test showing the line's timestamp also follows the injected clock.
    std::string stamp = names[3].substr(m_name.size() + 1, 10);
    EXPECT_EQ(last.rfind("[" + stamp + " ", 0), 0u) << last;
}

TEST_F(LogTest, LevelsFilterAndMapToTheWriter) {
    struct Case {
        int set;
        int line;
        bool written;
    } cases[] = {
        {0, 0, true}, {0, 4, true}, {1, 0, false}, {2, 1, false}, {2, 2, true},
        {3, 2, false}, {3, 3, true}, {4, 3, false}, {4, 4, true}, {0, 5, false}, {0, -1, false},
    };
    Log log(m_dir, m_name, 1, 1 << 20);
    for (const Case& c : cases) {
        log.set_level(static_cast<Level>(c.set));
        std::string text = "case " + std::to_string(c.set) + "/" + std::to_string(c.line);
        log.log(static_cast<Level>(c.line), text);
        // The whole file is read after each case; every case's text is unique, so a hit can only
        // come from that case.
        EXPECT_EQ(read_file(file()).find(text) != std::string::npos, c.written) << text;
        EXPECT_EQ(log.get_level(), static_cast<Level>(c.set));
    }
    const std::string letters = read_file(file());
    // Level numbers map to letters 0 D, 2 W, 3 E and 4 C.
    for (const char* letter : {"[D] case 0/0", "[C] case 0/4", "[W] case 2/2", "[E] case 3/3"}) {
        EXPECT_NE(letters.find(letter), std::string::npos) << letter;
    }
}

TEST_F(LogTest, ErrorAndFatalLinesArePushedBeforeTheyAreWritten) {
    Log log(m_dir, m_name, 1, 1 << 20);
    std::vector<std::tuple<std::string, int, std::string, bool>> pushed;
    log.set_log_push([&](const std::string& name, Level level, const std::string& text) {
        // The callback checks the file when it runs; false for both pushes shows each line is
        // pushed before it is written.
        bool already_written = read_file(file()).find(text) != std::string::npos;
        pushed.emplace_back(name, level, text, already_written);
    });
    log.log(util::logger::kDebug, "debug line");
    log.log(util::logger::kInfo, "info line");
    log.log(util::logger::kWarning, "warning line");
    log.log(util::logger::kError, "error line");
    log.log(util::logger::kFatal, "fatal line");
    // Only error (3) and fatal (4) lines are pushed, each with the log name and its level.
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0], std::make_tuple(m_name, 3, std::string("error line"), false));
    EXPECT_EQ(pushed[1], std::make_tuple(m_name, 4, std::string("fatal line"), false));
    EXPECT_NE(read_file(file()).find("fatal line"), std::string::npos);

    // A null callback turns pushing off, so the error line below adds nothing.
    log.set_log_push(nullptr);
    log.log(util::logger::kError, "unpushed");
    EXPECT_EQ(pushed.size(), 2u);
}

TEST_F(LogTest, ASecondLogOfTheSameNameSharesTheFile) {
    Log first(m_dir, m_name, 1, 1 << 20);
    // Same name, other directory: the second Log reuses the existing spdlog logger, so its lines
    // go to the first directory's file, nothing is created elsewhere, and a warning line records
    // the reuse.
    Log second(m_root + "/elsewhere/", m_name, 1, 1 << 20);
    EXPECT_TRUE(second.is_open());
    second.log(util::logger::kInfo, "from the second");
    std::string text = read_file(file());
    EXPECT_NE(text.find("[W] create log: " + m_name + " is already exists"), std::string::npos);
    EXPECT_NE(text.find("from the second"), std::string::npos);
    EXPECT_FALSE(fs::exists(m_root + "/elsewhere/" + m_name + ".log"));
}

TEST_F(LogTest, TheDirectoryIsAPrefixOfTheFileName) {
    // Without a trailing slash, "glued" is created as a directory, yet the file is
    // m_root/"glued"<name>.log beside it, since the string is only a prefix of the file path.
    std::string glued = m_root + "/glued";
    Log log(glued, m_name, 1, 1 << 20);
    ASSERT_TRUE(log.is_open());
    EXPECT_TRUE(fs::is_directory(glued));
    EXPECT_TRUE(fs::exists(glued + m_name + ".log"));
}

TEST_F(LogTest, WithoutADirectoryTheLogGoesBesideTheExecutablesDirectory) {
    // The default directory is "../log/" appended to the module path returned by
    // get_current_module_path.
    EXPECT_EQ(Log::default_directory(), util::get_current_module_path() + "../log/");
    Log log(m_name, 1, 1 << 20);
    ASSERT_TRUE(log.is_open());
    std::string path = Log::default_directory() + m_name + ".log";
    EXPECT_TRUE(fs::exists(path));
    fs::remove(path);
    std::error_code ignored;
    fs::remove(Log::default_directory(), ignored);  // only when nothing else is there
}

TEST_F(LogTest, ALogThatCannotBeCreatedReportsThroughTheProcessLogger) {
    auto capture = std::make_shared<CapturingLogger>();
    util::unified_out::instance()->set(capture);
    // A regular file stands where a directory is needed, so creating plain/sub/ fails.
    std::ofstream(m_root + "/plain") << "a file, not a directory";
    Log log(m_root + "/plain/sub/", m_name, 1, 1 << 20);
    EXPECT_FALSE(log.is_open());
    // On failure no logger of the name is left in the spdlog registry.
    EXPECT_EQ(spdlog::get(m_name), nullptr);
    ASSERT_FALSE(capture->lines.empty());
    // The failure is reported at error level through the process logger, with a bracketed function
    // and line prefix.
    EXPECT_EQ(capture->lines.back().first, util::logger::kError);
    const std::string& text = capture->lines.back().second;
    EXPECT_NE(text.find("create log: " + m_name + " failed, because "), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[", 0), 0u) << text;  // function and line prefix
    log.log(util::logger::kError, "dropped");   // no writer: nothing happens
}

TEST_F(LogTest, PrintFormatsIntoTheNamedLogger) {
    Log log(m_dir, m_name, 1, 1 << 20);
    // print formats printf-style and writes into the spdlog logger named by its first argument; a
    // name with no logger writes nothing.
    log.print(m_name, util::logger::kWarning, "%s=%d", "answer", 42);
    log.print("no_such_logger_name", util::logger::kWarning, "%s", "lost");
    EXPECT_NE(read_file(file()).find("[W] answer=42"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesAreAllWrittenAcrossRotations) {
    // 6 × 300 lines overflow 4096-byte files many times, while 50 kept files hold them all, so
    // every line can be counted.
    Log log(m_dir, m_name, 50, 4096);
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) {
                log.log(util::logger::kInfo, "t" + std::to_string(t) + " n" + std::to_string(i) + " end");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> seen;
    for (const std::string& name : files_in(m_dir)) {
        for (const std::string& line : lines_of(m_dir + name)) {
            auto at = line.find("] t");
            // Only lines ending in " end" are counted; the key from "t" to the end is unique per
            // thread and index.
            if (at != std::string::npos && line.size() > 4 && line.compare(line.size() - 4, 4, " end") == 0) {
                seen.insert(line.substr(at + 2));
            }
        }
    }
    // All 1800 distinct lines must be found across the rotated files.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    // More than two files shows rotation happened while threads were writing.
    EXPECT_GT(files_in(m_dir).size(), 2u);
}

TEST(InnerLogTest, SizeInMiBIsShiftedIn64Bits) {
    struct Case {
        int mib;
        unsigned long bytes;
    } cases[] = {
        {0, 0}, {-1, 0}, {1, 1048576UL}, {10, 10485760UL}, {2047, 2047UL << 20},
        {2048, 2147483648UL}, {4096, 4294967296UL}, {1 << 20, 1UL << 40},
    };
    for (const Case& c : cases) EXPECT_EQ(log_size_in_bytes(c.mib), c.bytes) << c.mib;
}

TEST(InnerLogTest, FirstTickFallsWithinTheFirstSecondAfterLocalMidnight) {
    auto local = [](int hour, int minute, int second, int ms) {
        struct tm date {};
        date.tm_year = 2023 - 1900;
        date.tm_mon = 5;  // June: no daylight-saving change around these days
        date.tm_mday = 15;
        date.tm_hour = hour;
        date.tm_min = minute;
        date.tm_sec = second;
        date.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&date)) + std::chrono::milliseconds(ms);
    };
    struct Case {
        int h, m, s, ms;
        long long expected;
    } cases[] = {
        {23, 59, 59, 500, 1}, {23, 59, 59, 0, 2}, {12, 0, 0, 250, 43200}, {0, 0, 0, 0, 86401},
    };
    for (const Case& c : cases) {
        auto now = local(c.h, c.m, c.s, c.ms);
        auto delay = first_log_tick_delay(now);
        EXPECT_EQ(delay.count(), c.expected) << c.h << ":" << c.m << ":" << c.s << "." << c.ms;
        auto first = now + delay;
        auto midnight = local(24, 0, 0, 0);
        // The first tick must fall in the first second after midnight.
        EXPECT_GE(first, midnight);
        EXPECT_LE(first, midnight + std::chrono::seconds(1));
    }
}

TEST_F(LogTest, InstallingTheNamedLogKeepsTheProcessLoggersLevel) {
    auto console = std::make_shared<CapturingLogger>();
    console->set_level(util::logger::kWarning);
    util::unified_out::instance()->set(console);

    // install_inner_log makes the new Log the process logger and gives it the previous logger's
    // level, so the info line is filtered and the error line written.
    std::shared_ptr<Log> log = install_inner_log(m_dir, m_name, 3, 1);
    ASSERT_TRUE(log);
    EXPECT_EQ(util::unified_out::instance()->get(), log);
    EXPECT_EQ(log->get_level(), util::logger::kWarning);
    util::unified_out::info_out("not written %d", 1);
    util::unified_out::error_out("written %d", 2);
    std::string text = read_file(file());
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_NE(text.find("[E] written 2"), std::string::npos);
}

TEST_F(LogTest, AFailedInstallLeavesTheProcessLoggerInPlace) {
    auto console = std::make_shared<CapturingLogger>();
    util::unified_out::instance()->set(console);
    std::ofstream(m_root + "/plain") << "x";
    // Creating the log fails under a regular file, so install returns null and the process logger
    // is left as it was.
    EXPECT_EQ(install_inner_log(m_root + "/plain/", m_name, 3, 0), nullptr);
    EXPECT_EQ(util::unified_out::instance()->get(), console);
}

TEST(InnerLogTest, TheHourlyTickIsDueJustAfterMidnight) {
    // A null loop schedules nothing and returns a false id.
    EXPECT_FALSE(schedule_log_tick(nullptr, "svc"));
    util::EventPool pool(1);
    pool.start();
    util::EventLoop* loop = pool.next();
    ASSERT_NE(loop, nullptr);
    // The due time is computed on the loop's clock just before scheduling; the 2-second tolerance
    // covers the time between the two now() calls.
    auto expected = util::EventLoop::clock::now() + first_log_tick_delay(std::chrono::system_clock::now());
    util::TimerId id = schedule_log_tick(loop, "svc");
    ASSERT_TRUE(id);
    auto difference = id->first - expected;
    EXPECT_LT(std::chrono::abs(difference), std::chrono::seconds(2));
    // The timer is cancelled before stopping the pool, and cancel reports true for a timer still
    // pending.
    EXPECT_TRUE(loop->cancel(id));
    pool.stop();
}

}  // namespace
}  // namespace log
}  // namespace rpc
}  // namespace kel
