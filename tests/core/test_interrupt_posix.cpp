#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/format/framing.hpp"
#include "core/io/interrupt.hpp"
#include "core/platform/platform_posix.hpp"
#include "head_test_support.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using head_test::framed;

// Says stop on its `stop_at`-th call (never when 0), and counts its calls.
struct CountingCheck {
    std::atomic<int> calls{0};
    int stop_at = 0;

    static bool run(void* context) noexcept {
        auto* self = static_cast<CountingCheck*>(context);
        const int call = ++self->calls;
        errno = ENOENT;  // as a signal handler might leave it
        return self->stop_at != 0 && call >= self->stop_at;
    }
    InterruptCheck check() { return InterruptCheck(&run, this); }
};

TEST(RetryInterrupted, MakesTheCallAgainUntilTheCheckSaysStop) {
    const struct {
        const char* label;
        int interruptions;  // EINTR failures before the call succeeds
        int failure;        // errno of the call's last failure instead of success, 0 for none
        int stop_at;
        int result;
        int err;
        int calls;
        int checks;
    } cases[] = {
        {"no interruption", 0, 0, 1, 7, 0, 1, 0},
        {"retried while the check says go on", 3, 0, 0, 7, 0, 4, 3},
        {"ended once the check says stop", 3, 0, 2, -1, EINTR, 2, 2},
        {"another failure is not retried", 0, EIO, 1, -1, EIO, 1, 0},
        {"another failure after interruptions", 2, EIO, 0, -1, EIO, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CountingCheck check;
        check.stop_at = c.stop_at;
        int calls = 0;
        errno = 0;
        const int result = platform::retry_interrupted(check.check(), [&] {
            if (calls++ < c.interruptions) {
                errno = EINTR;
                return -1;
            }
            if (c.failure != 0) {
                errno = c.failure;
                return -1;
            }
            return 7;
        });
        EXPECT_EQ(result, c.result);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(check.calls.load(), c.checks);
    }
    // A check without a function never stops.
    int calls = 0;
    EXPECT_EQ(platform::retry_interrupted(InterruptCheck(),
                                          [&] { return ++calls < 5 ? (errno = EINTR, -1) : 0; }),
              0);
    EXPECT_EQ(calls, 5);
}

void ignore_signal(int) {}

bool wait_for(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Blocking calls on a FIFO made by a worker thread and interrupted by SIGUSR1 sent to it.  The
// handler is installed without SA_RESTART, so that the calls fail with EINTR.
class FifoWorker {
  public:
    explicit FifoWorker(int stop_at) {
        check_.stop_at = stop_at;
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
        struct sigaction action{};
        action.sa_handler = &ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    }
    FifoWorker(const FifoWorker&) = delete;
    FifoWorker& operator=(const FifoWorker&) = delete;
    ~FifoWorker() {
        if (worker_.joinable()) {
            // Only after a failure: the check says stop from now on, so the worker ends.
            abandon_ = true;
            if (!interrupt_until([this] { return done_.load(); })) {
                ADD_FAILURE() << "the worker is still blocked";
                std::abort();
            }
            worker_.join();
        }
        for (int fd : peers_) ::close(fd);
        ::unlink(fifo_.c_str());
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }

    const std::string& path() const { return fifo_; }
    InterruptCheck check() { return InterruptCheck(&run_check, this); }
    int checks() const { return check_.calls.load(); }

    // Runs `operation` on the worker thread.
    void start(std::function<Status()> operation) {
        worker_ = std::thread([this, operation = std::move(operation)] {
            handle_.store(::pthread_self());
            started_ = true;
            outcome_ = operation();
            done_ = true;
        });
        while (!started_) std::this_thread::yield();
    }

    // Interrupts the worker again and again until `until` holds; false after ten seconds.
    bool interrupt_until(const std::function<bool()>& until) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!until()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!done_) ::pthread_kill(handle_.load(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // One signal only.
    void interrupt_once() { ::pthread_kill(handle_.load(), SIGUSR1); }

    // Waits, without interrupting, until the operation has returned; false after ten seconds.
    bool wait_done() {
        return wait_for([this] { return done_.load(); });
    }

    // Interrupts the worker until its operation has returned, and hands back the outcome.
    Status finish() {
        EXPECT_TRUE(interrupt_until([this] { return done_.load(); }));
        if (worker_.joinable() && done_) worker_.join();
        return std::move(outcome_);
    }

    // The other end of the FIFO, held until the worker is gone.
    int open_peer(int flags) {
        int fd = ::open(fifo_.c_str(), flags);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) peers_.push_back(fd);
        return fd;
    }

  private:
    static bool run_check(void* context) noexcept {
        auto* self = static_cast<FifoWorker*>(context);
        return CountingCheck::run(&self->check_) || self->abandon_;
    }

    std::string fifo_ = "/tmp/quorvale_intr_" + std::to_string(::getpid()) + "_" +
                        testing::UnitTest::GetInstance()->current_test_info()->name();
    struct sigaction previous_{};
    CountingCheck check_;
    std::atomic<bool> abandon_{false};
    std::thread worker_;
    std::atomic<pthread_t> handle_{};
    std::atomic<bool> started_{false};
    std::atomic<bool> done_{false};
    Status outcome_;
    std::vector<int> peers_;
};

Status read_one_record(const std::string& path, InterruptCheck check, Bytes* payload_out) {
    ByteSource source = ByteSource::file(path);
    source.interrupt = check;
    auto reader = RecordReader::open(std::move(source));
    if (!reader) return fail(std::move(reader.error()));
    auto payload = reader->read_record("NET");
    if (!payload) return fail(std::move(payload.error()));
    if (payload_out != nullptr)
        payload_out->assign(payload->bytes().begin(), payload->bytes().end());
    return {};
}

// More than a pipe holds, so that the write blocks while nobody reads.
constexpr std::size_t kLargeRecord = std::size_t{1} << 20;

Status write_large_record(const std::string& path, InterruptCheck check) {
    auto sink = OutputSink::to_file(path, check);
    if (!sink) return fail(std::move(sink.error()));
    if (auto s = write_record(*sink, Bytes(kLargeRecord, 7)); !s) return s;
    return sink->finish();
}

TEST(InterruptedFifo, OpenAndReadAreMadeAgainWhileTheCheckSaysGoOn) {
    FifoWorker worker(0);
    Bytes payload;
    worker.start([&] { return read_one_record(worker.path(), worker.check(), &payload); });
    // No writer yet: the open waits and is interrupted.
    ASSERT_TRUE(worker.interrupt_until([&] { return worker.checks() >= 3; }));
    const int writer = worker.open_peer(O_WRONLY);
    ASSERT_GE(writer, 0);
    // Nothing written yet: the read waits and is interrupted.
    const int before_read = worker.checks();
    ASSERT_TRUE(worker.interrupt_until([&] { return worker.checks() >= before_read + 3; }));
    const Bytes record = framed("abc");
    ASSERT_EQ(::write(writer, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    Status outcome = worker.finish();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(payload, bytes_of("abc"));
}

TEST(InterruptedFifo, OpenAndWriteAreMadeAgainWhileTheCheckSaysGoOn) {
    FifoWorker worker(0);
    worker.start([&] { return write_large_record(worker.path(), worker.check()); });
    // No reader yet: the open waits and is interrupted.
    ASSERT_TRUE(worker.interrupt_until([&] { return worker.checks() >= 3; }));
    const int reader = worker.open_peer(O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Nothing read yet: the write fills the pipe, waits and is interrupted.
    const int before_write = worker.checks();
    ASSERT_TRUE(worker.interrupt_until([&] { return worker.checks() >= before_write + 3; }));
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    Bytes received;
    std::uint8_t chunk[65536];
    for (ssize_t got; (got = ::read(reader, chunk, sizeof chunk)) > 0;) {
        received.insert(received.end(), chunk, chunk + got);
    }
    Status outcome = worker.finish();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(received, framed(Bytes(kLargeRecord, 7)));
}

// A signal that arrives once the pipe has taken part of a write makes the write return short
// instead of failing: the check is asked all the same, so one signal is enough.
TEST(InterruptedFifo, AWriteCutShortByASignalAsksTheCheck) {
    FifoWorker worker(1);
    const int reader = worker.open_peer(O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    worker.start([&] { return write_large_record(worker.path(), worker.check()); });
    // A full pipe (its pages used, the first one perhaps only by the length prefix): the write
    // of the record has put part of it and waits for room.
    const long page = ::sysconf(_SC_PAGESIZE);
    ASSERT_TRUE(wait_for([&] {
        int queued = 0;
        return ::ioctl(reader, FIONREAD, &queued) == 0 && queued > capacity - page;
    }));
    worker.interrupt_once();
    ASSERT_TRUE(worker.wait_done());
    Status outcome = worker.finish();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("write failed"), std::string::npos);
    EXPECT_EQ(worker.checks(), 1);
}

// Each blocking call ends with an io error once the check says stop; nothing is retried or
// written after that, so the operation returns although its peer never acts.
TEST(InterruptedFifo, EachBlockingCallEndsWhenTheCheckSaysStop) {
    enum class Peer { none, idle_writer, idle_reader };
    const struct {
        const char* label;
        Peer peer;
        bool write;
        const char* failed_call;
    } cases[] = {
        {"open for reading, no writer", Peer::none, false, "cannot open"},
        {"read, the writer sends nothing", Peer::idle_writer, false, "read failed"},
        {"open for writing, no reader", Peer::none, true, "cannot create"},
        {"write, the reader takes nothing", Peer::idle_reader, true, "write failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FifoWorker worker(2);
        if (c.peer == Peer::idle_writer) worker.open_peer(O_RDWR);
        if (c.peer == Peer::idle_reader) worker.open_peer(O_RDONLY | O_NONBLOCK);
        if (c.write) {
            worker.start([&] { return write_large_record(worker.path(), worker.check()); });
        } else {
            worker.start([&] { return read_one_record(worker.path(), worker.check(), nullptr); });
        }
        Status outcome = worker.finish();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind(), ErrorKind::io);
        const std::string message = outcome.error().message();
        EXPECT_NE(message.find(c.failed_call), std::string::npos) << message;
        EXPECT_NE(message.find(std::strerror(EINTR)), std::string::npos) << message;
        EXPECT_EQ(worker.checks(), 2);
    }
}

}  // namespace
}  // namespace quorvale
