/*
 * Tests Process on Linux by comparing it with /proc, ps, ulimit and the shell. It covers the empty
 * object, the current and parent process, and starting programs with argument zero, arguments,
 * extra variables, a working directory and standard-stream pipes. It also covers waiting with and
 * without a timeout, killing, listing pids by executable, and the CPU, memory, thread and
 * descriptor figures. Process::execute takes command, name, a flag, arguments, variables,
 * directory and the input, output and error pipes; run and Sleeper wrap the common calls. Sleeper
 * waits until its child has switched to the new program, and when the child is still running,
 * kills and reaps it on destruction.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/exception/exception.h"
#include "core/fs/path.h"
#include "core/system/pipe.h"
#include "core/system/process.h"
#include "support/exit_race.h"
#include "system_test_support.h"

using kel::util::Pipe;
using kel::util::Process;

namespace {

// The text of a SystemException thrown by `f`; empty when nothing is thrown.
template <class F>
std::string thrown_message(F&& f) {
    // Only SystemException is caught; any other exception propagates and fails the test.
    try {
        f();
    } catch (const kel::util::SystemException& e) {
        return e.message();
    }
    return {};
}

// Runs a program with its standard output on a pipe; returns the output and
// the exit status.
std::pair<std::string, int> run(const std::string& command, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>* envars = nullptr,
                                const std::string* directory = nullptr, const std::string& name = "") {
    Pipe output;
    // The child gets the write end of output, and the parent's copy is closed, as the next check
    // confirms. Without that, read_all_text would never see end of stream.
    Process child = Process::execute(command, name, false, &args, envars, directory, nullptr, &output, nullptr);
    EXPECT_FALSE(output.is_pipe_write_opened());
    std::string text = output.read_all_text();
    // Reading before waiting lets a child that writes a lot finish instead of stalling on a full
    // pipe.
    return {text, child.wait()};
}

// A child that sleeps until killed; killed and reaped by the destructor.
class Sleeper {
public:
    explicit Sleeper(const std::string& command = "sleep", const std::vector<std::string>& args = {"30"}) {
        m_process = Process::execute(command, "", false, &args, nullptr, nullptr, nullptr, nullptr, nullptr);
        // Wait until the child runs the program (its exe link changed).
        const std::string exe = "/proc/" + std::to_string(pid()) + "/exe";
        const std::string self = kel::util::Path::executable().string();
        // Polls up to 2000 times, 1 ms apart, until /proc/PID/exe stops naming this test binary,
        // which it does between fork and exec. If it never changes, the loop simply ends.
        for (int i = 0; i < 2000; ++i) {
            char target[4096];
            const ssize_t n = ::readlink(exe.c_str(), target, sizeof(target));
            if (n > 0 && std::string(target, static_cast<size_t>(n)) != self) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // kill sends signal 9, so wait throws for the killed child; the exception is expected and
    // swallowed.
    ~Sleeper() {
        if (m_process.is_running()) {
            m_process.kill();
            try {
                m_process.wait();
            } catch (const kel::util::SystemException&) {
            }
        }
    }
    int pid() const { return static_cast<int>(m_process.pid()); }
    Process& process() { return m_process; }

private:
    Process m_process;
};

// utime + stime + cutime + cstime of /proc/PID/stat, fields counted after
// the last ')'.
long long stat_ticks(int pid) {
    const std::string line = kel_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces or ')'. Splitting starts two characters
    // after the last ')', skipping it and the following space.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value) values.push_back(value);
    // values[0] is the state (field 3): utime is field 14.
    long long sum = 0;
    // The index is the field number minus 3, so fields 14 to 17 are values[11] to values[14].
    for (int field = 14; field <= 17; ++field) sum += std::stoll(values.at(static_cast<size_t>(field - 3)));
    return sum;
}

}  // namespace

TEST(ProcessTest, NoProcess) {
    Process none;
    // An empty Process holds pid -1, which reads as UINT64_MAX through the 64-bit accessor.
    EXPECT_EQ(none.pid(), UINT64_MAX);
    EXPECT_FALSE(none.is_running());
    EXPECT_EQ(thrown_message([&] { none.kill(); }), "illegal kill,beacuse pid is -1");
    EXPECT_EQ(thrown_message([&] { Process::kill(static_cast<uint64_t>(-1)); }), "illegal kill,beacuse pid is -1");
    EXPECT_EQ(thrown_message([&] { none.wait(); }), "Failed to wait for a process with Id -1");
    // 0x1ffffffff keeps its low 32 bits, 0xffffffff, which is -1 as a 32-bit pid, so it reads back
    // as UINT64_MAX.
    EXPECT_EQ(Process(0x1ffffffffULL).pid(), UINT64_MAX);  // low 32 bits kept
}

TEST(ProcessTest, CurrentAndParent) {
    EXPECT_EQ(Process::current_process_id(), static_cast<uint64_t>(::getpid()));
    EXPECT_EQ(Process::parent_process_id(), static_cast<uint64_t>(::getppid()));
    EXPECT_EQ(Process::current_process().pid(), Process::current_process_id());
    EXPECT_EQ(Process::parent_process().pid(), Process::parent_process_id());
    EXPECT_TRUE(Process::exist(Process::current_process_id()));
    EXPECT_TRUE(Process::current_process().is_running());
    // Above the kernel's largest pid no process can exist.
    const long pid_max = std::stol(kel_test::read_file("/proc/sys/kernel/pid_max"));
    EXPECT_FALSE(Process::exist(static_cast<uint64_t>(pid_max + 1)));
    EXPECT_EQ(thrown_message([&] { Process::kill(static_cast<uint64_t>(pid_max + 1)); }),
              "Failed to kill a process with Id " + std::to_string(pid_max + 1));
}

TEST(ProcessTest, ExitStatusOfTheChild) {
    const std::vector<std::string> args = {"-c", "exit 3"};
    Process child = Process::execute("/bin/sh", "", false, &args, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(child.wait(), 3);

    // wait_for polls until the child exits and returns the same code that wait gives.
    Process polled = Process::execute("/bin/sh", "", false, &args, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(polled.wait_for(std::chrono::seconds(30)), 3);
}

TEST(ProcessTest, KilledChildThrowsFromBothWaits) {
    Sleeper first;
    first.process().kill();
    // A child ended by a signal makes wait throw instead of returning a code, and the message
    // names the signal number.
    EXPECT_EQ(thrown_message([&] { first.process().wait(); }),
              "Process with Id " + std::to_string(first.pid()) + "was killed by signal 9");

    Sleeper second;
    // The static kill by pid ends the child just as the member does.
    Process::kill(static_cast<uint64_t>(second.pid()));
    EXPECT_EQ(thrown_message([&] { second.process().wait_for(std::chrono::seconds(30)); }),
              "Process with Id " + std::to_string(second.pid()) + " was killed by signal 9");
}

TEST(ProcessTest, WaitForHonoursItsTimeout) {
    Sleeper sleeper;
    const auto start = std::chrono::steady_clock::now();
    // On timeout, wait_for returns -1 after at least the full 50 ms, and the child stays running
    // and can be waited for again.
    EXPECT_EQ(sleeper.process().wait_for(std::chrono::milliseconds(50)), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(sleeper.process().is_running());
    // The same child can be waited for again.
    sleeper.process().kill();
    EXPECT_FALSE(thrown_message([&] { sleeper.process().wait_for(std::chrono::seconds(30)); }).empty());
}

TEST(ProcessTest, ArgumentZero) {
    const std::vector<std::string> args = {"-c", "echo \"$0\""};
    // The name becomes argument zero. Left empty, the command string is used as given, with or
    // without a path.
    EXPECT_EQ(run("/bin/sh", args, nullptr, nullptr, "kel-name").first, "kel-name\n");
    EXPECT_EQ(run("/bin/sh", args).first, "/bin/sh\n");
    // Without a slash the program is looked up through PATH.
    EXPECT_EQ(run("sh", args).first, "sh\n");
}

TEST(ProcessTest, EnvironmentIsAddedToTheInheritedOne) {
    ::setenv("KEL_PARENT_VAR", "parent", 1);
    ::setenv("KEL_REPLACED_VAR", "old", 1);
    // The given variables are added to a copy of the inherited ones, and a name already inherited
    // is replaced rather than listed twice.
    const std::map<std::string, std::string> envars = {{"B", "2"}, {"A", "1"}, {"KEL_REPLACED_VAR", "new"}};
    const auto result = run("env", {}, &envars);
    EXPECT_EQ(result.second, 0);
    std::istringstream lines(result.first);
    // seen counts how often each name occurs, to catch a duplicate KEL_REPLACED_VAR.
    std::map<std::string, int> seen;
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equal = line.find('=');
        ++seen[line.substr(0, equal)];
        values[line.substr(0, equal)] = line.substr(equal + 1);
    }
    EXPECT_EQ(values["A"], "1");
    EXPECT_EQ(values["B"], "2");
    EXPECT_EQ(values["KEL_PARENT_VAR"], "parent");
    EXPECT_EQ(values["KEL_REPLACED_VAR"], "new");
    EXPECT_EQ(seen["KEL_REPLACED_VAR"], 1);
    EXPECT_EQ(values["PATH"], ::getenv("PATH"));

    // A variable replacing PATH is the one the program is looked up with.
    const std::map<std::string, std::string> no_path = {{"PATH", "/nonexistent"}};
    // The program is looked up with the child's PATH, so env is not found and the start failure
    // shows as exit code 255.
    EXPECT_EQ(run("env", {}, &no_path).second, 255);
    ::unsetenv("KEL_PARENT_VAR");
    ::unsetenv("KEL_REPLACED_VAR");
}

TEST(ProcessTest, WorkingDirectoryAndStartFailures) {
    kel_test::Scratch scratch;
    const std::string dir = scratch.dir();
    EXPECT_EQ(run("pwd", {}, nullptr, &dir).first, dir + "\n");
    const std::string missing = scratch.path("missing");
    // A directory that cannot be entered and a program that cannot be found show up as exit codes,
    // not exceptions.
    EXPECT_EQ(run("pwd", {}, nullptr, &missing).second, 154);
    EXPECT_EQ(run("kel-no-such-command", {}).second, 255);
}

TEST(ProcessTest, StandardStreamsThroughPipes) {
    Pipe input;
    Pipe output;
    Pipe error;
    const std::vector<std::string> args = {"-c", "cat; echo oops >&2"};
    Process child = Process::execute("/bin/sh", "", false, &args, nullptr, nullptr, &input, &output, &error);
    // The parent's copies of the ends handed to the child are closed: input's read end and the
    // write ends of output and error.
    EXPECT_FALSE(input.is_pipe_read_opened());
    EXPECT_FALSE(output.is_pipe_write_opened());
    EXPECT_FALSE(error.is_pipe_write_opened());
    input.write(std::string("through the pipes\n"));
    // Closing input's write end gives cat end of input, so the shell goes on to write to stderr
    // and exit.
    input.close_write();
    EXPECT_EQ(output.read_all_text(), "through the pipes\n");
    EXPECT_EQ(error.read_all_text(), "oops\n");
    EXPECT_EQ(child.wait(), 0);
    char c;
    // After the child exits, its output pipe stays at end of stream.
    EXPECT_EQ(output.read(&c, 1), 0u);
}

TEST(ProcessTest, ChildKeepsNoOtherDescriptors) {
    Pipe output;
    const std::vector<std::string> args = {"-c", "ls /proc/self/fd"};
    // No parent descriptor beyond the standard streams reaches the child.
    Process child = Process::execute("/bin/sh", "", false, &args, nullptr, nullptr, nullptr, &output, nullptr);
    // sh itself, then ls: 0, 1, 2 and the listing's own descriptor.
    EXPECT_EQ(output.read_all_text(), "0\n1\n2\n3\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ProcessTest, PidListByExecutableName) {
    Sleeper sleeper;
    std::vector<uint64_t> pids;
    // Matching is on the executable name, so every sleep process on the system counts, including
    // the Sleeper's child.
    EXPECT_TRUE(Process::get_pid_list(pids, "sleep"));
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<uint64_t>(sleeper.pid())), pids.end());

    std::vector<uint64_t> none;
    EXPECT_FALSE(Process::get_pid_list(none, "kel-no-such-program"));
    EXPECT_TRUE(none.empty());
    std::vector<uint64_t> held = {1};
    // Entries already in the vector are kept, and the result is true because the vector is
    // non-empty, even though nothing matched.
    EXPECT_TRUE(Process::get_pid_list(held, "kel-no-such-program"));
    EXPECT_EQ(held.size(), 1u);
}

TEST(ProcessTest, PidListComparesTheExecutableNotTheCommandLine) {
    kel_test::Scratch scratch;
    const std::string link = scratch.path("kel-link-sleep");
    ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
    Sleeper sleeper(link);
    std::vector<uint64_t> pids;
    // The child was started through a symlink but runs /bin/sleep, and only the executable's name
    // matches.
    EXPECT_FALSE(Process::get_pid_list(pids, "kel-link-sleep"));
    EXPECT_TRUE(Process::get_pid_list(pids, "sleep"));
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<uint64_t>(sleeper.pid())), pids.end());
}

TEST(ProcessTest, CpuTicksOfANameWithSpacesAndParentheses) {
    kel_test::Scratch scratch;
    // A name with spaces and ')' would shift every field for a parser that splits on spaces or
    // stops at the first ')'.
    const std::string link = scratch.path("k b) c d e");
    ASSERT_EQ(::symlink("/bin/sh", link.c_str()), 0);
    Sleeper busy(link, {"-c", "while :; do :; done"});
    const std::string stat = kel_test::read_file("/proc/" + std::to_string(busy.pid()) + "/stat");
    ASSERT_NE(stat.find("(k b) c d e)"), std::string::npos) << stat;
    // Spins until the busy loop has used at least 5 ticks, giving up after about 5 s.
    for (int i = 0; i < 5000 && stat_ticks(busy.pid()) < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(busy.pid(), SIGSTOP);
    const long long expected = stat_ticks(busy.pid());
    EXPECT_GE(expected, 5);
    EXPECT_EQ(kel::util::get_cpu_proc_occupy(busy.pid()), expected);
    ::kill(busy.pid(), SIGCONT);
    EXPECT_EQ(kel::util::get_cpu_proc_occupy(0x7ffffff0), 0);
}

TEST(ProcessTest, CpuRatioOfAnIdleProcess) {
    Sleeper sleeper;
    double ratio = -1;
    // The ratio comes back through the out parameter, and a sleeping child stays well under 0.5.
    EXPECT_TRUE(Process::get_cpu_usage_ratio(sleeper.pid(), ratio));
    EXPECT_GE(ratio, 0.0);
    EXPECT_LT(ratio, 0.5);
    const double own = Process::get_cpu_usage_ratio();
    EXPECT_GE(own, 0.0);
}

TEST(ProcessTest, ResidentMemoryMatchesPs) {
    Sleeper sleeper;
    const long rss_kb = std::stol(kel_test::shell("ps -o rss= -p " + std::to_string(sleeper.pid())));
    // get_memory_usage returns megabytes: multiplied by 1024 and rounded, it must equal ps's
    // resident size in kilobytes.
    EXPECT_EQ(std::lround(Process::get_memory_usage(sleeper.pid()) * 1024), rss_kb);
    EXPECT_GT(Process::get_memory_usage(), 0.0);
    EXPECT_EQ(Process::get_memory_usage(0x7ffffff0), 0.0);
}

// A metrics scrape on a worker thread may still read this process's memory
// figures while the process exits.
TEST(ProcessTest, FiguresCanBeReadWhileTheProcessExits) {
    // The threadsafe style re-runs the test binary for the death test, so the child starts
    // single-threaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kel_test::exit_while_running([] {
                    Process::get_memory_usage();
                    Process::get_thread_count();
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(ProcessTest, ThreadCountMatchesPs) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::thread> threads;
    // Three waiting threads plus the main thread make at least 4, and ps must report the same
    // count.
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return done; });
        });
    }
    const int nlwp = std::stoi(kel_test::shell("ps -o nlwp= -p " + std::to_string(::getpid())));
    EXPECT_EQ(Process::get_thread_count(), nlwp);
    EXPECT_GE(Process::get_thread_count(), 4);
    {
        // done is set under the mutex so that no waiter misses the wakeup.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();

    Sleeper sleeper;
    EXPECT_EQ(Process::get_thread_count(sleeper.pid()),
              std::stoi(kel_test::shell("ps -o nlwp= -p " + std::to_string(sleeper.pid()))));
    EXPECT_EQ(Process::get_thread_count(0x7ffffff0), 0);
}

TEST(ProcessTest, HandleCounts) {
    // A process with only its three standard streams: those, the listing's
    // own descriptor, "." and "..".
    EXPECT_EQ(kel_test::shell(std::string(KEL_SYSTEM_HELPER) + " handles"), "6\n");
    Sleeper sleeper;
    // ls -a also lists . and .., matching how get_handle_count counts the entries of /proc/PID/fd.
    const std::string listing = kel_test::shell("ls -a /proc/" + std::to_string(sleeper.pid()) + "/fd | wc -l");
    EXPECT_EQ(Process::get_handle_count(sleeper.pid()), std::stoi(listing));
    EXPECT_EQ(Process::get_handle_count(0x7ffffff0), 0);
    // This process has at least its three standard streams plus those entries, so at least 6.
    EXPECT_GE(Process::get_handle_count(), 6);
}

TEST(ProcessTest, MaxHandleCountMatchesUlimit) {
    uint64_t soft = 0;
    uint64_t hard = 0;
    ASSERT_TRUE(Process::get_max_handle_count(soft, hard));
    auto limit = [](const std::string& text) {
        const std::string value = kel_test::trim(text);
        // The shell prints unlimited for no limit, which stands for RLIM_INFINITY.
        return value == "unlimited" ? static_cast<uint64_t>(RLIM_INFINITY) : std::stoull(value);
    };
    EXPECT_EQ(soft, limit(kel_test::shell("sh -c 'ulimit -Sn'")));
    EXPECT_EQ(hard, limit(kel_test::shell("sh -c 'ulimit -Hn'")));
}

TEST(ProcessTest, HandlesSwap) {
    // Swap, copy, assignment and move all carry the pid along; these values need no live process.
    Process a(static_cast<uint64_t>(10));
    Process b(static_cast<uint64_t>(20));
    swap(a, b);
    EXPECT_EQ(a.pid(), 20u);
    EXPECT_EQ(b.pid(), 10u);
    Process c(a);
    EXPECT_EQ(c.pid(), 20u);
    c = b;
    EXPECT_EQ(c.pid(), 10u);
    Process d(std::move(c));
    EXPECT_EQ(d.pid(), 10u);
}
