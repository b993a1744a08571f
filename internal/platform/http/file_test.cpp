#include "internal/platform/http/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "internal/platform/http/content.h"
#include "internal/platform/http/test_util_test.h"

namespace qv::platform::http {
namespace {

using testing::MakeRequest;
using testing::Recorder;
using SysClock = std::chrono::system_clock;
namespace fs = std::filesystem;

using testing::kModTime;

// A file whose bytes tell their offset apart: two full chunks and a piece.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    path_ = fs::path(::testing::TempDir()) /
            ("qv-file-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(path_, std::ios::binary) << content;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~TempFile() {
    ::close(fd_);
    fs::remove(path_);
  }
  int fd() const { return fd_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

template <class W>
Error RunServeFile(W& w, const Request& r, int fd, int64_t size, SysClock::time_point modtime) {
  boost::asio::io_context io;
  Error out = Error::New("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { out = co_await ServeFile(w, r, fd, size, modtime); },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  io.run();
  return out;
}

// Every conditional and range case answers the same from a file as from the
// same bytes in memory, ranges across chunk borders included.
TEST(ServeFileTest, AnswersAsServeContentDoes) {
  const std::string content = Pattern(2 * kFileChunkSize + 1234);
  TempFile f(content);
  const int64_t size = static_cast<int64_t>(content.size());
  const std::vector<std::vector<std::pair<std::string, std::string>>> heads = {
      {},
      {{"Range", "bytes=10-20"}},
      {{"Range", "bytes=65530-65545"}},
      {{"Range", "bytes=1000-"}},
      {{"Range", "bytes=-70000"}},
      {{"Range", "bytes=0-1, 5-6"}},
      {{"Range", "bytes=999999-"}},
      {{"Range", "bytes=5-2"}},
      {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
      {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
      {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}},
      {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
      {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
      {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
  };
  for (const char* method : {"GET", "HEAD"}) {
    for (const auto& head : heads) {
      std::string name = std::string(method) + (head.empty() ? "" : " " + head[0].second);
      Request r = MakeRequest(method, "/f.bin");
      for (const auto& [k, v] : head) r.header.Add(k, v);
      Recorder want, got;
      want.h.Set("Content-Type", "application/octet-stream");
      got.h.Set("Content-Type", "application/octet-stream");
      ServeContent(want, r, content, kModTime);
      EXPECT_FALSE(RunServeFile(got, r, f.fd(), size, kModTime)) << name;
      EXPECT_EQ(got.status, want.status) << name;
      EXPECT_EQ(got.body, want.body) << name;
      for (const char* key :
           {"Content-Length", "Content-Range", "Last-Modified", "Content-Type", "Accept-Ranges"}) {
        EXPECT_EQ(got.h.Get(key), want.h.Get(key)) << name << " " << key;
      }
    }
  }
}

// A writer that records each write and, during the first one, overwrites
// the rest of the file: bytes read before that write would show the old
// content, bytes read after it the new.
class ChunkRecorder final : public ResponseWriter {
 public:
  explicit ChunkRecorder(int fd, int64_t size) : fd_(fd), size_(size) {}
  Headers& Header() override { return h_; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Error Write(std::string_view d) override {
    body.append(d);
    return Error();
  }
  void Flush() override {}
  int StatusCode() const override { return status; }
  boost::asio::awaitable<Error> AsyncWrite(std::string_view d) override {
    writes.push_back(d.size());
    if (writes.size() == 1) {
      std::string z(static_cast<std::size_t>(size_) - d.size(), 'Z');
      if (::pwrite(fd_, z.data(), z.size(), static_cast<off_t>(d.size())) !=
          static_cast<ssize_t>(z.size())) {
        co_return Error::New("pwrite failed");
      }
    }
    body.append(d);
    co_return Error();
  }

  int status = 0;
  std::string body;
  std::vector<std::size_t> writes;

 private:
  int fd_;
  int64_t size_;
  Headers h_;
};

// The body goes out one 64 KiB chunk at a time, each read only after the
// previous one was written: nothing of the file is read ahead, so no more
// than one chunk is held however large the file is.
TEST(ServeFileTest, HoldsOneChunkAtATime) {
  const std::size_t n = 5 * kFileChunkSize + 10;
  const std::string content = Pattern(n);
  TempFile f(content);
  ChunkRecorder w(f.fd(), static_cast<int64_t>(n));
  Request r = MakeRequest("GET", "/big.bin");
  ASSERT_FALSE(RunServeFile(w, r, f.fd(), static_cast<int64_t>(n), kModTime));
  EXPECT_EQ(w.writes, (std::vector<std::size_t>{kFileChunkSize, kFileChunkSize, kFileChunkSize,
                                                kFileChunkSize, kFileChunkSize, 10}));
  ASSERT_EQ(w.body.size(), n);
  EXPECT_EQ(w.body.substr(0, kFileChunkSize), content.substr(0, kFileChunkSize));
  EXPECT_EQ(w.body.substr(kFileChunkSize), std::string(n - kFileChunkSize, 'Z'))
      << "a chunk after the first was read before the first was written";
}

// A file that shrank after its size was taken: the copy fails instead of
// sending a body shorter than its head announced as if it were whole.
TEST(ServeFileTest, FileThatShrankFails) {
  const std::string content = Pattern(kFileChunkSize + 100);
  TempFile f(content);
  ASSERT_EQ(::ftruncate(f.fd(), 50), 0);
  Recorder w;
  Request r = MakeRequest("GET", "/f.bin");
  Error e = RunServeFile(w, r, f.fd(), static_cast<int64_t>(content.size()), kModTime);
  EXPECT_EQ(e.Message(), "http: read file: the file ended early");
  EXPECT_EQ(w.h.Get("Content-Length"), std::to_string(content.size()));
}

// Over a real connection: the whole file, a range of it, HEAD, and a file
// that shrinks under the answer ends the connection short of the length.
TEST(ServeFileTest, OverHTTP) {
  const std::string content = Pattern(3 * kFileChunkSize + 77);
  TempFile f(content);
  const int fd = f.fd();
  const int64_t size = static_cast<int64_t>(content.size());
  auto h = Func([fd, size](Context, Request& r, ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "application/octet-stream");
    int64_t claimed = r.path == "/shrunk" ? size + kFileChunkSize : size;
    (void)co_await ServeFile(w, r, fd, claimed, kModTime);
  });
  testing::TestServer srv(h);
  auto get = [&](std::string head) {
    auto res = testing::Exchange(srv.port(), head + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    return res.data;
  };
  std::string whole = get("GET /f HTTP/1.1");
  ASSERT_EQ(testing::StatusOf(whole), 200) << whole.substr(0, 200);
  EXPECT_TRUE(whole.substr(whole.find("\r\n\r\n") + 4) == content);
  std::string part = get("GET /f HTTP/1.1\r\nRange: bytes=65535-65537");
  ASSERT_EQ(testing::StatusOf(part), 206) << part;
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), content.substr(65535, 3));
  EXPECT_NE(part.find("Content-Range: bytes 65535-65537/" + std::to_string(size)),
            std::string::npos);
  std::string head = get("HEAD /f HTTP/1.1");
  EXPECT_EQ(testing::StatusOf(head), 200);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
  std::string shrunk = get("GET /shrunk HTTP/1.1");
  EXPECT_EQ(testing::StatusOf(shrunk), 200);
  std::string shrunk_body = shrunk.substr(shrunk.find("\r\n\r\n") + 4);
  EXPECT_NE(shrunk.find("Content-Length: " + std::to_string(size + kFileChunkSize)),
            std::string::npos);
  EXPECT_LT(shrunk_body.size(), content.size());
  EXPECT_TRUE(content.starts_with(shrunk_body)) << "the connection ends short of the length";
}

}  // namespace
}  // namespace qv::platform::http
