// The program's standard input and output on Windows, through pipes put in
// place of them: reads and writes pass whole, and Interrupt frees a reader or
// a writer that waits on a silent or slow client.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/stdio.h"
#include "support/testsupport.h"

namespace {

using testsupport::Eventually;

// A pipe standing in for one of the standard handles while it lives.
class StdPipe {
 public:
  StdPipe(DWORD which, DWORD size = 0) : which_(which), old_(::GetStdHandle(which)) {
    EXPECT_TRUE(::CreatePipe(&read_, &write_, nullptr, size));
    ::SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_ : write_);
  }
  ~StdPipe() {
    ::SetStdHandle(which_, old_);
    CloseWrite();
    if (read_) ::CloseHandle(read_);
  }
  void Put(const std::string& s) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(write_, s.data(), static_cast<DWORD>(s.size()), &n, nullptr));
  }
  std::string Take(size_t n) {
    std::string out(n, '\0');
    DWORD got = 0;
    size_t have = 0;
    while (have < n && ::ReadFile(read_, out.data() + have, static_cast<DWORD>(n - have), &got, nullptr) && got > 0) have += got;
    out.resize(have);
    return out;
  }
  void CloseWrite() {
    if (write_) ::CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  DWORD which_;
  HANDLE old_;
  HANDLE read_ = nullptr, write_ = nullptr;
};

std::string ReadSome(platform::StdinReader& in, size_t want) {
  std::string out;
  char buf[64];
  while (out.size() < want) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(WindowsStdioTest, InputArrivesAndEndsAtTheWritersClose) {
  StdPipe pipe(STD_INPUT_HANDLE);
  auto in = platform::StdinReader::Open();
  pipe.Put("{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(ReadSome(*in, 18), "{\"jsonrpc\":\"2.0\"}\n");
  pipe.Put("last");
  pipe.CloseWrite();
  EXPECT_EQ(ReadSome(*in, 4), "last");
  char c;
  EXPECT_EQ(in->Read(&c, 1), size_t{0});
}

TEST(WindowsStdioTest, InterruptFreesAWaitingReader) {
  StdPipe pipe(STD_INPUT_HANDLE);
  auto in = platform::StdinReader::Open();
  std::atomic<bool> done{false};
  std::string error;
  std::thread reader([&] {
    char buf[16];
    auto r = in->Read(buf, sizeof buf);
    if (!r) error = r.error().Text();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());  // nothing to read: it waits
  in->Interrupt();
  EXPECT_TRUE(Eventually([&] { return done.load(); }, std::chrono::milliseconds(5000)));
  if (!done) pipe.Put("x");  // never leave the thread hanging
  reader.join();
  EXPECT_EQ(error, "read stdin: interrupted");
  char c;
  EXPECT_FALSE(in->Read(&c, 1).has_value());  // and every later read fails too
  pipe.CloseWrite();  // ends the reading thread, still in ReadFile
}

TEST(WindowsStdioTest, OutputPassesWholeAndInterruptFreesABlockedWriter) {
  StdPipe pipe(STD_OUTPUT_HANDLE, 4096);
  auto out = platform::StdoutWriter::Open();
  ASSERT_TRUE(out->Write("reply\n").has_value());
  EXPECT_EQ(pipe.Take(6), "reply\n");

  std::atomic<bool> done{false};
  base::Result<void> result;
  std::thread writer([&] {
    result = out->Write(std::string(1 << 20, 'x'));  // far more than the pipe holds
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());  // the client does not read: the write waits
  out->Interrupt();
  const bool freed = Eventually([&] { return done.load(); }, std::chrono::milliseconds(5000));
  while (!done) pipe.Take(65536);  // never leave the thread hanging
  writer.join();
  EXPECT_TRUE(freed) << "the write went on until the pipe was drained";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "write stdout: interrupted");
  EXPECT_FALSE(out->Write("later").has_value());
}

}  // namespace
