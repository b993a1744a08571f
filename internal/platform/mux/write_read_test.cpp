// A stream's write-then-read and its idle notice, with the caller on the
// session's own loop and on another one: what each completes with when the
// peer answers, ends, resets or stays silent, when the stream or the
// session ends under it, and when it is cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/mux/test_util_test.h"

namespace qv::platform::mux {
namespace {

using namespace muxtest;
using boost::system::error_code;

// Sums the bytes a stream reports to its observer, by direction: w true adds to wrote, false to
// read. The totals are atomic, so the test body may load them from its own loop whichever thread
// reports the move.
struct ByteTally : platform::ByteObserver {
  std::atomic<std::size_t> read{0}, wrote{0};
  void Moved(std::size_t n, bool w) override { (w ? wrote : read) += n; }
};

// Each case gets a fresh pair of sessions and runs in steps: set up the stream's state, start the
// peer's helper, start the helper that interrupts, then issue one write-then-read. Its single
// completion carries both error codes and the count read.
TEST(MuxWriteThenRead, CompletesOnceWithTheReadOrTheWritesError) {
  // State put in place before the request is written. kPeerEndedAfterBytes sends its bytes and
  // then falls through to the end that kPeerEnded sends.
  enum Before { kNothing, kPeerEnded, kPeerEndedAfterBytes, kPeerReset, kOwnHalfClose };
  // kSilent still reads the whole request and then sends nothing. kReadsNothing leaves the request
  // unread, which keeps the peer's window from reopening.
  enum Answer { kAnswers, kEnds, kResets, kSilent, kReadsNothing };
  enum Then { kWaits, kCancels, kCloses, kSessionEnds };
  struct Case {
    const char* name;
    std::size_t request;
    Before before;
    Answer answer;  // once the peer has read the whole request
    Then then;      // what the caller does once the peer has the request
    // In the table a failed write comes with a clear read_ec and an empty read: the read half is
    // then not attempted, and the write's error alone tells of the failure.
    error_code write_ec, read_ec;
    std::string read;
    std::size_t counted_write;  // bytes the observer hears written
  };
  const error_code none;
  // 716,800 bytes. It has to stay above kInitialWindow, or the write in the cancelled-write case
  // would finish instead of waiting for the window.
  const std::size_t big = 700 * 1024;  // several frames, and grants between them
  const Case cases[] = {
      {"an answer", 300, kNothing, kAnswers, kWaits, none, none, "answer", 300},
      {"a request of several frames", big, kNothing, kAnswers, kWaits, none, none, "answer", big},
      {"the peer ends after the request", 300, kNothing, kEnds, kWaits, none, asio::error::eof, "",
       300},
      {"the peer resets after the request", 300, kNothing, kResets, kWaits, none,
       asio::error::connection_reset, "", 300},
      {"the peer had ended: the write goes, the read ends", 300, kPeerEnded, kSilent, kWaits, none,
       asio::error::eof, "", 300},
      {"what the peer sent before it ended is read", 300, kPeerEndedAfterBytes, kSilent, kWaits,
       none, none, "early", 300},
      {"a reset stream fails the write", 300, kPeerReset, kSilent, kWaits,
       asio::error::connection_reset, none, "", 0},
      {"after our half-close the write fails", 300, kOwnHalfClose, kSilent, kWaits,
       asio::error::broken_pipe, none, "", 0},
      {"cancelled while it reads", 300, kNothing, kSilent, kCancels, none,
       asio::error::operation_aborted, "", 300},
      {"cancelled while the write waits for the peer's window", big, kNothing, kReadsNothing,
       kCancels, asio::error::operation_aborted, none, "", kInitialWindow},
      {"closed while it reads", 300, kNothing, kSilent, kCloses, none,
       asio::error::operation_aborted, "", 300},
      {"the session ends while it reads", 300, kNothing, kSilent, kSessionEnds, none,
       asio::error::connection_aborted, "", 300},
  };
  // Both sessions live on loop 0, so 0 runs the caller beside its session, while 1 makes the calls
  // and completions cross between loops.
  for (int at : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", caller on loop " << at);
      TwoSides s;
      auto tally = std::make_shared<ByteTally>();
      auto peer_has_request = std::make_shared<std::atomic<bool>>(false);
      RunOn(s.Caller(at), [&]() -> asio::awaitable<void> {
        auto [mine, theirs] = co_await s.OpenPair();
        if (!mine) co_return;
        // Attached before the setup below, so the tally covers what this stream moves from the
        // start.
        EXPECT_TRUE(mine->ObserveBytes(tally));
        switch (c.before) {
          case kNothing:
            break;
          case kPeerEndedAfterBytes:
            EXPECT_FALSE(co_await WriteAll(theirs, "early"));
            [[fallthrough]];
          case kPeerEnded:
            EXPECT_FALSE(co_await CloseWrite(theirs));
            // CloseWrite completing says nothing about the other side having seen the end, so the
            // pause gives it time to arrive before the request is written.
            co_await Sleep(Context(), 50ms);
            break;
          case kPeerReset:
            theirs->Reset();
            co_await Sleep(Context(), 50ms);
            break;
          case kOwnHalfClose:
            EXPECT_FALSE(co_await CloseWrite(mine));
            break;
        }
        // Where the write is expected to fail at once, no request reaches the peer and a helper
        // would wait for bytes that do not come. kReadsNothing expects a write error too, but
        // needs its helper to tell when to cancel.
        if (!c.write_ec || c.answer == kReadsNothing) {
          asio::co_spawn(
              s.rt.LoopExecutor(0),
              [&c, theirs, peer_has_request]() -> asio::awaitable<void> {
                if (c.answer == kReadsNothing) {
                  // Time for the writer to use up the window and stall. The flag here means that
                  // the write is stuck, not that the request has arrived.
                  co_await Sleep(Context(), 100ms);
                  *peer_has_request = true;
                  co_return;
                }
                auto got = co_await ReadFull(theirs, c.request);
                // Same length and seed as the request built below, so the comparison catches lost,
                // repeated or reordered bytes across frames.
                EXPECT_TRUE(got.ok() && *got == Pattern(c.request, 7));
                *peer_has_request = true;
                if (c.answer == kAnswers) {
                  EXPECT_FALSE(co_await WriteAll(theirs, "answer"));
                }
                if (c.answer == kEnds) {
                  EXPECT_FALSE(co_await CloseWrite(theirs));
                }
                if (c.answer == kResets) theirs->Reset();
              },
              asio::detached);
        }
        asio::cancellation_signal sig;
        if (c.then != kWaits) {
          // The executor in a local of its own: a temporary (the lambda)
          // in one expression with a co_await may be destroyed twice.
          auto here = co_await asio::this_coro::executor;
          // Runs on the caller's executor, since a cancellation signal must not be emitted while
          // another thread works on the operation bound to its slot. It holds sig, mine and s by
          // reference, so it has to end before the enclosing coroutine does.
          asio::co_spawn(
              here,
              [&]() -> asio::awaitable<void> {
                co_await WaitFor(*peer_has_request);
                // The peer can have the request before our side has moved on from the write, so
                // the pause lets the read become the pending half.
                co_await Sleep(Context(), 20ms);
                if (c.then == kCancels) sig.emit(asio::cancellation_type::terminal);
                if (c.then == kCloses) mine->Close();
                if (c.then == kSessionEnds) s.ours->Close();
              },
              asio::detached);
        }
        const std::string request = Pattern(c.request, 7);
        std::string buf(64, '\0');
        AsyncStream as(mine);
        // The slot is bound to this one operation, so an emit cancels it and leaves the
        // surrounding coroutine running. as_tuple returns the error codes as values, where plain
        // use_awaitable would throw on the first one.
        auto [wec, rec, n] = co_await as.async_write_then_read(
            asio::buffer(request), asio::buffer(buf),
            asio::bind_cancellation_slot(sig.slot(), asio::as_tuple(asio::use_awaitable)));
        // The completion must resume the caller on its own loop, even though the stream's work is
        // done on loop 0.
        EXPECT_EQ(Runtime::CurrentLoopIndex(), at % s.rt.LoopCount());
        EXPECT_EQ(wec, c.write_ec);
        EXPECT_EQ(rec, c.read_ec);
        EXPECT_EQ(buf.substr(0, n), c.read);
        // For the write cancelled on a full window this is kInitialWindow: the bytes that had
        // already left count, though the operation failed.
        EXPECT_EQ(tally->wrote.load(), c.counted_write);
        // The observer must agree with the completion: 6 for "answer", 5 for "early", 0 where the
        // read failed or did not start.
        EXPECT_EQ(tally->read.load(), n);
        // Settle the cases whose helper may still be waiting.
        *peer_has_request = true;
        // Longer than the interrupting helper's own 20 ms, which leaves a helper woken by the flag
        // just now time to finish while the locals it refers to still exist.
        co_await Sleep(Context(), 30ms);
        mine->Close();
        theirs->Close();
      });
    }
  }
}

// A prefix set before a stream's first write leaves in front of that
// write's bytes, once: the write reports, and the observer hears, only its
// own bytes, a prefix larger than the send window still goes whole before
// the write completes, and a stream that is never written sends none of it.
TEST(MuxFirstWritePrefix, LeavesAheadOfTheFirstWriteAndIsNotReported) {
  enum How { kWrite, kWriteThenRead, kNoWrite };
  struct Case {
    const char* name;
    std::size_t prefix, data;
    How how;
  };
  // The large prefix passes the window by 40,960 bytes on its own, so the data behind it cannot
  // leave until the peer has read and granted more.
  const Case cases[] = {
      {"a header before a request", 90, 500, kWrite},
      {"a header before a request and its answer's read", 90, 500, kWriteThenRead},
      {"a prefix past the send window", kInitialWindow + 40 * 1024, 1000, kWrite},
      {"a prefix past the send window before a read", kInitialWindow + 40 * 1024, 1000,
       kWriteThenRead},
      {"a stream never written", 90, 0, kNoWrite},
  };
  for (int at : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", caller on loop " << at);
      TwoSides s;
      auto tally = std::make_shared<ByteTally>();
      RunOn(s.Caller(at), [&]() -> asio::awaitable<void> {
        auto [mine, theirs] = co_await s.OpenPair();
        if (!mine) co_return;
        // Different seeds make prefix and data differ, so swapping them or sending one twice fails
        // the comparison.
        const std::string prefix = Pattern(c.prefix, 3), data = Pattern(c.data, 5);
        mine->PrefixFirstWrite(prefix);
        EXPECT_TRUE(mine->ObserveBytes(tally));
        AsyncStream as(mine);
        if (c.how == kWrite) {
          // The peer reads as the bytes come (a prefix past the window
          // waits for its grants).
          auto ex = co_await asio::this_coro::executor;
          auto read_all = std::make_shared<std::atomic<bool>>(false);
          // The reader has to be running before the write is awaited: with a prefix past the
          // window, the write completes only after the peer has read some of it. The expected
          // bytes are built in the capture, so the coroutine owns its copy.
          asio::co_spawn(
              ex,
              [&c, theirs, read_all, want = prefix + data + "more"]() -> asio::awaitable<void> {
                // The 4 is the length of "more". For the small case this is 90 + 500 + 4 = 594
                // bytes, and a prefix repeated on the second write would break the match.
                auto got = co_await ReadFull(theirs, c.prefix + c.data + 4);
                EXPECT_TRUE(got.ok() && *got == want);
                *read_all = true;
              },
              asio::detached);
          // One direct call rather than a composed write, so n is what the stream itself reports:
          // 500 for the small case, not 590.
          auto [ec, n] =
              co_await as.async_write_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
          EXPECT_EQ(n, c.data);
          // A second write carries no prefix.
          EXPECT_FALSE(co_await WriteAll(mine, "more"));
          // A finished write does not mean that the peer has read it, so the streams stay open
          // until the reader has compared everything.
          co_await WaitFor(*read_all);
          EXPECT_TRUE(read_all->load());
          // 500 + 4 = 504 for the small case; the 90 bytes of prefix are left out.
          EXPECT_EQ(tally->wrote.load(), c.data + 4);
        } else if (c.how == kWriteThenRead) {
          auto ex = co_await asio::this_coro::executor;
          // The peer answers after prefix and data have both come, so the read half cannot
          // complete unless the prefix really went out with the request.
          asio::co_spawn(
              ex,
              [&c, theirs, want = prefix + data]() -> asio::awaitable<void> {
                auto got = co_await ReadFull(theirs, c.prefix + c.data);
                EXPECT_TRUE(got.ok() && *got == want);
                EXPECT_FALSE(co_await WriteAll(theirs, "answer"));
              },
              asio::detached);
          std::string buf(64, '\0');
          auto [wec, rec, n] = co_await as.async_write_then_read(
              asio::buffer(data), asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(wec);
          EXPECT_FALSE(rec);
          EXPECT_EQ(buf.substr(0, n), "answer");
          EXPECT_EQ(tally->wrote.load(), c.data);
        } else {
          // Ending the write side is not a first write: the peer must see a bare end, with the
          // pending prefix dropped.
          EXPECT_FALSE(co_await CloseWrite(mine));
          auto [got, ec] = co_await ReadToEnd(theirs);
          EXPECT_EQ(got, "");
          EXPECT_EQ(ec, asio::error::eof);
          EXPECT_EQ(tally->wrote.load(), 0u);
        }
        mine->Close();
        theirs->Close();
      });
    }
  }
}

// A first write of as many buffers as a write takes still has room for the
// prefix in front of them: every buffer's bytes follow it, in order.
TEST(MuxFirstWritePrefix, GoesAheadOfAFirstWriteOfEveryBufferAWriteTakes) {
  // 16 pieces make 128 bytes in the first round and 65,536 in the second.
  for (std::size_t piece : {std::size_t{8}, std::size_t{4096}}) {  // copied, and sent in place
    SCOPED_TRACE(::testing::Message() << piece << " bytes a buffer");
    TwoSides s;
    RunOn(s.Caller(1), [&]() -> asio::awaitable<void> {
      auto [mine, theirs] = co_await s.OpenPair();
      if (!mine) co_return;
      constexpr std::size_t kBufs = 16;  // a write's most
      const std::string prefix = Pattern(90, 3), data = Pattern(kBufs * piece, 5);
      mine->PrefixFirstWrite(prefix);
      std::vector<asio::const_buffer> bufs;
      // The buffers are adjacent slices of data, so a missing or misplaced one shows up as a
      // mismatch with the whole string.
      for (std::size_t i = 0; i < kBufs; ++i) bufs.push_back(asio::buffer(data.data() + i * piece, piece));
      AsyncStream as(mine);
      // A composed write could split the sequence over several calls and hide a buffer pushed out
      // by the prefix. A single call that reports the full size shows that all 16 were taken.
      auto [ec, n] = co_await as.async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, data.size());
      // Nothing reads before the write has completed, so prefix and data, at most 65,626 bytes,
      // must fit in the initial window.
      auto got = co_await ReadFull(theirs, prefix.size() + data.size());
      EXPECT_TRUE(got.ok() && *got == prefix + data);
      mine->Close();
      theirs->Close();
    });
  }
}

// A write-then-read sends all it is given: a sequence longer than the
// stream takes fails before any of it goes, and the stream carries on.
TEST(MuxWriteThenRead, RefusesMoreBuffersThanItTakesAndSendsNone) {
  TwoSides s;
  RunOn(s.Caller(1), [&]() -> asio::awaitable<void> {
    auto [mine, theirs] = co_await s.OpenPair();
    if (!mine) co_return;
    // One byte for each buffer, so it is the number of buffers that passes the limit and not the
    // size of the request.
    const std::string bytes(Stream::kMaxWriteThenReadBuffers + 1, 'a');
    std::vector<asio::const_buffer> bufs;
    // b must be a reference: the buffers point into bytes, and a copy's address would dangle after
    // each turn of the loop.
    for (const char& b : bytes) bufs.push_back(asio::buffer(&b, 1));
    std::string buf(8, '\0');
    AsyncStream as(mine);
    auto [wec, rec, n] =
        co_await as.async_write_then_read(bufs, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::invalid_argument);
    EXPECT_EQ(n, 0u);
    // The next four bytes the peer reads show both halves of the rule: any byte of the refused
    // request would stand in front of "next", and a broken stream would deliver nothing.
    EXPECT_FALSE(co_await WriteAll(mine, "next"));
    auto got = co_await ReadFull(theirs, 4);
    EXPECT_TRUE(got.ok() && *got == "next") << (got.ok() ? *got : got.error().Message());
    mine->Close();
    theirs->Close();
  });
}

// The notice works once for each arming. Arming is refused while something unread is waiting, or
// after an end, since there would be nothing left to wait for.
TEST(MuxIdleNotice, TellsOfInputEndOrResetThatNoReadTook) {
  enum Event { kBytes, kEnd, kReset, kSessionEnds };
  struct Case {
    const char* name;
    Event event;
    bool armed;           // armed when it happens (else disarmed, or reading)
    bool reading;         // a read is pending when it happens
    bool notice;          // the notice comes (once)
    bool arm_after;       // what an arm says after it
    bool arm_after_read;  // ... and after a read that took what came
  };
  // Bytes and ends differ in the last column: a read that takes the bytes makes the stream idle
  // again, so arming succeeds, while an end, reset or closed session stays and refuses it even
  // after a read.
  const Case cases[] = {
      {"bytes while armed", kBytes, true, false, true, false, true},
      {"the peer's end while armed", kEnd, true, false, true, false, false},
      {"the peer's reset while armed", kReset, true, false, true, false, false},
      {"the session's end while armed", kSessionEnds, true, false, true, false, false},
      {"bytes while disarmed", kBytes, false, false, false, false, true},
      {"the peer's end while disarmed", kEnd, false, false, false, false, false},
      {"bytes a pending read takes", kBytes, false, true, false, true, true},
      {"an end a pending read takes", kEnd, false, true, false, false, false},
  };
  for (int at : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", owner on loop " << at);
      TwoSides s;
      auto notices = std::make_shared<std::atomic<int>>(0);
      auto notice_loop = std::make_shared<std::atomic<int>>(-1);
      RunOn(s.Caller(at), [&]() -> asio::awaitable<void> {
        auto [mine, theirs] = co_await s.OpenPair();
        if (!mine) co_return;
        auto ex = co_await asio::this_coro::executor;
        // The callback holds its counters by shared pointer, since the stream keeps it beyond this
        // statement. ex is where it must run, which the loop index checks below.
        EXPECT_TRUE(mine->SetIdleNotice(ex, [notices, notice_loop] {
          ++*notices;
          *notice_loop = Runtime::CurrentLoopIndex();
        }));
        // The refused callback does nothing, so had it replaced the first one, the count of
        // notices would stay at 0 in the cases that expect one.
        EXPECT_FALSE(mine->SetIdleNotice(ex, [] {})) << "set once";
        co_await Sleep(Context(), 20ms);
        if (c.armed) {
          EXPECT_TRUE(mine->ArmIdleNotice());
        }
        auto read_done = std::make_shared<std::atomic<bool>>(false);
        auto read_result = std::make_shared<std::pair<error_code, std::string>>();
        if (c.reading) {
          asio::co_spawn(
              ex,
              [mine, read_done, read_result]() -> asio::awaitable<void> {
                std::string buf(64, '\0');
                auto [n, ec] = co_await ReadSome(mine, buf);
                *read_result = {ec, buf.substr(0, n)};
                *read_done = true;
              },
              asio::detached);
          // Lets the read become pending before the event, otherwise the bytes or the end could
          // arrive with no reader and the case would test something else.
          co_await Sleep(Context(), 20ms);
        }
        switch (c.event) {
          case kBytes:
            EXPECT_FALSE(co_await WriteAll(theirs, "out of turn"));
            break;
          case kEnd:
            EXPECT_FALSE(co_await CloseWrite(theirs));
            break;
          case kReset:
            theirs->Reset();
            break;
          case kSessionEnds:
            s.ours->Close();
            break;
        }
        // Polls for up to about a second, and just where a notice is due; the other cases rely on
        // the fixed pause below.
        for (int i = 0; i < 1000 && c.notice && notices->load() == 0; ++i) {
          co_await Sleep(Context(), 1ms);
        }
        co_await Sleep(Context(), 50ms);  // time for a notice that should not come
        EXPECT_EQ(notices->load(), c.notice ? 1 : 0);
        if (c.notice) {
          EXPECT_EQ(notice_loop->load(), at % s.rt.LoopCount());
        }
        if (c.reading) {
          co_await WaitFor(*read_done);
          EXPECT_EQ(read_result->second, c.event == kBytes ? "out of turn" : "");
        }
        if (c.armed) {
          // Disarming reports whether the notice was still armed. Here it has fired and used up
          // its arming, so false is expected.
          EXPECT_EQ(mine->DisarmIdleNotice(), !c.notice);
        }
        EXPECT_EQ(mine->ArmIdleNotice(), c.arm_after);
        // Where arming succeeded, disarming must find it armed. The call stands on the left of the
        // || so that it runs in every case and leaves the stream disarmed for the read below.
        EXPECT_TRUE(mine->DisarmIdleNotice() || !c.arm_after);
        // Takes what the event left behind: the 11 bytes of "out of turn", or the end or error. A
        // case with a pending read has already done so, and a second read after its bytes would
        // wait with nothing coming.
        if (!c.reading) {
          std::string buf(64, '\0');
          co_await ReadSome(mine, buf);
        }
        // Where this arming succeeds nothing more is sent, so the count checked below must not
        // move.
        EXPECT_EQ(mine->ArmIdleNotice(), c.arm_after_read);
        co_await Sleep(Context(), 20ms);
        EXPECT_EQ(notices->load(), c.notice ? 1 : 0) << "one notice per arming at most";
        mine->Close();
        theirs->Close();
      });
    }
  }
}

}  // namespace
}  // namespace qv::platform::mux
