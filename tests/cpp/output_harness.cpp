// Test-only driver through which tests/python and bench/ run two writers of
// one file at once, in two processes or in two threads of one.
//
//   output_harness write <path> <version> [--rows R] [--hold [--fork]] [--patience MS]
//       writes version 1 (2R rows) or 2 (R rows) of a table, R 10000 unless
//       given; --hold holds a write in place between its last byte and its
//       cut: it prints "held" and waits for a line, or the end, on stdin;
//       with --fork as well, it first forks a child that sleeps for a
//       minute, and prints "held <the child's id>".
//       A write in place that finds another holding the file prints
//       "waiting". Prints "written" once done.
//   output_harness threads <path> [--rows R] [--patience MS]
//       two threads write versions 1 and 2; the first is held between its
//       bytes and its cut until the second has found it holding the file,
//       and with a patience until the second has ended. Prints a line
//       "<version>: written" or "<version>: <message>" for each.
//   output_harness race <path> <threads|processes> <trials> <reference 1> <reference 2> [--rows R]
//       writes versions 1 and 2 at once, trials times, and compares the file
//       after each trial with the two references, byte for byte. Prints one
//       line: "first <n> second <n> other <n> refused <n> left <n>", other
//       counting files equal to neither, refused the writes that failed and
//       left the trials after which the folder held more than the target;
//       then the first message of a failed write, if any.
//
// A pravol::Error exits with status 3 and its message on stderr.
#include "TableFormats.hpp"
#include "pravol/Support.hpp"
#include "pravol/Table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using pravol::io::Column;
using pravol::io::internal::output_hooks;

std::uint64_t gRows = 10000;

// Version 1 has twice the rows of version 2, and other values, so that a
// mix of the two differs from both.
void write_version(const std::string& path, int version) {
    const std::uint64_t rows = version == 1 ? 2 * gRows : gRows;
    Column x{"x", 'D', "a position", "Mpc/h", {}, {}};
    Column id{"id", 'K', "", "", {}, {}};
    for (std::uint64_t row = 0; row < rows; ++row) {
        x.values.push_back(static_cast<double>(row) * 0.25 + version);
        id.integers.push_back(static_cast<std::int64_t>(row) * version);
    }
    pravol::io::WriteOptions options;
    options.precision = 9;
    options.keywords = {{"VERSION", std::to_string(version), "which writer"}};
    pravol::io::write(path, {x, id}, options);
}

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool gFork = false;

// Holds the writer until stdin gives a line or ends, a minute at most. With
// --fork it first forks a child that lives on for a minute, as a worker
// forked meanwhile would, and says its id.
void hold_for_stdin() {
    if (gFork) {
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            ::sleep(60);
            ::_exit(0);
        }
        say(("held " + std::to_string(child)).c_str());
    } else {
        say("held");
    }
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, 60000) > 0) {
        char byte = 0;
        while (::read(0, &byte, 1) == 1 && byte != '\n') {
        }
    }
}

void say_waiting() { say("waiting"); }

// The first writer of the threads command, held until the second has found
// the file held (or has ended), a minute at most.
std::mutex gMutex;
std::condition_variable gChanged;
std::atomic<bool> gFirstToHold{true};
bool gReleased = false;

void release() {
    const std::lock_guard<std::mutex> held(gMutex);
    gReleased = true;
    gChanged.notify_all();
}

void hold_until_released() {
    if (!gFirstToHold.exchange(false)) return;
    std::unique_lock<std::mutex> held(gMutex);
    gChanged.wait_for(held, std::chrono::minutes(1), [] { return gReleased; });
}

std::string outcome_of(const std::string& path, int version) {
    try {
        write_version(path, version);
        return "written";
    } catch (const pravol::Error& e) {
        return e.what();
    }
}

// With a patience of its own, the second is refused while the first is
// held; without, it waits for as long as the first is held, and the first
// is let go once the second waits.
int threads(const std::string& path, bool impatient) {
    output_hooks().written = hold_until_released;
    if (!impatient) output_hooks().waiting = release;
    std::string first, second;
    std::thread one([&] { first = outcome_of(path, 1); });
    // The second starts once the first holds the file: the first to call the hook.
    while (gFirstToHold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread two([&] { second = outcome_of(path, 2); });
    two.join();
    release();
    one.join();
    std::cout << "1: " << first << "\n2: " << second << '\n';
    return 0;
}

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::size_t entries_in(const std::string& folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") ++count;
        ::closedir(dir);
    }
    return count;
}

// How long the write of version 2, the shorter, waits before it starts, so
// that the two writes end together, give or take.
std::chrono::microseconds gDelay{0};

void write_late(const std::string& path, int version, std::string& outcome) {
    if (version == 2) std::this_thread::sleep_for(gDelay);
    outcome = outcome_of(path, version);
}

// The two writes of one trial in two forked children, let go at once; the
// messages of the writes that failed.
std::vector<std::string> race_processes(const std::string& path) {
    int start[2], messages[2];
    if (::pipe(start) != 0 || ::pipe(messages) != 0) throw std::runtime_error("pipe");
    pid_t children[2];
    for (int version = 1; version <= 2; ++version) {
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork");
        if (child == 0) {
            ::close(start[1]);
            ::close(messages[0]);
            char byte = 0;
            while (::read(start[0], &byte, 1) < 0) {
            }
            std::string outcome;
            write_late(path, version, outcome);
            outcome += "\n";
            if (outcome != "written\n") (void)!::write(messages[1], outcome.data(), outcome.size());
            ::_exit(0);
        }
        children[version - 1] = child;
    }
    ::close(start[0]);
    ::close(messages[1]);
    ::close(start[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(messages[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(messages[0]);
    std::vector<std::string> failed;
    for (const pid_t child : children) {
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back("a writer ended abnormally");
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) failed.push_back(line);
    return failed;
}

std::vector<std::string> race_threads(const std::string& path) {
    std::atomic<int> ready{0};
    std::string outcomes[2];
    std::vector<std::thread> writers;
    for (int version = 1; version <= 2; ++version)
        writers.emplace_back([&, version] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            write_late(path, version, outcomes[version - 1]);
        });
    for (std::thread& writer : writers) writer.join();
    std::vector<std::string> failed;
    for (const std::string& outcome : outcomes)
        if (outcome != "written") failed.push_back(outcome);
    return failed;
}

int race(const std::string& path, const std::string& mode, int trials, const std::string& first,
         const std::string& second) {
    const std::string one = contents(first), two = contents(second);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::size_t before = entries_in(folder);
    int counts[5] = {0, 0, 0, 0, 0};  // first, second, other, refused, left
    std::string message;
    // Each version written alone tells how much longer the first takes.
    std::chrono::microseconds took[2];
    for (int version = 1; version <= 2; ++version) {
        const auto start = std::chrono::steady_clock::now();
        write_version(path, version);
        took[version - 1] =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    const auto lead = std::max(took[0] - took[1], std::chrono::microseconds(0));
    for (int trial = 0; trial < trials; ++trial) {
        // From none to twice the lead, in even steps.
        gDelay = lead * (trial % 21) / 10;
        const std::vector<std::string> failed = mode == "threads" ? race_threads(path) : race_processes(path);
        const std::string now = contents(path);
        ++counts[now == one ? 0 : now == two ? 1 : 2];
        counts[3] += static_cast<int>(failed.size());
        if (message.empty() && !failed.empty()) message = failed[0];
        if (entries_in(folder) != before) ++counts[4];
    }
    std::cout << "first " << counts[0] << " second " << counts[1] << " other " << counts[2] << " refused "
              << counts[3] << " left " << counts[4] << '\n';
    if (!message.empty()) std::cout << message << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool hold = false;
    long patience = -1;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--hold") {
            hold = true;
        } else if (arg == "--fork") {
            gFork = true;
        } else if ((arg == "--patience" || arg == "--rows") && k + 1 < argc) {
            const long value = std::stol(argv[++k]);
            if (arg == "--rows")
                gRows = static_cast<std::uint64_t>(value);
            else
                patience = value;
        } else {
            args.push_back(arg);
        }
    }
    if (patience >= 0) output_hooks().patience = std::chrono::milliseconds(patience);
    try {
        if (args.size() == 3 && args[0] == "write") {
            if (hold) output_hooks().written = hold_for_stdin;
            output_hooks().waiting = say_waiting;
            write_version(args[1], std::stoi(args[2]));
            say("written");
            return 0;
        }
        if (args.size() == 2 && args[0] == "threads") return threads(args[1], patience >= 0);
        if (args.size() == 6 && args[0] == "race")
            return race(args[1], args[2], std::stoi(args[3]), args[4], args[5]);
    } catch (const pravol::Error& e) {
        std::cerr << e.what() << '\n';
        return 3;
    }
    std::cerr << "usage: output_harness write <path> <version> [--rows R] [--hold [--fork]] [--patience MS] | "
                 "threads <path> "
                 "[--rows R] [--patience MS] | race <path> <threads|processes> <trials> <reference 1> <reference 2> "
                 "[--rows R]\n";
    return 2;
}
