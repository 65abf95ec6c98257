#pragma once
// The program's own standard input and output, for the stdio transport: reads
// that a shutdown can interrupt, and whole writes.
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace platform {

class StdinReader {
 public:
  static std::unique_ptr<StdinReader> Open();
  virtual ~StdinReader() = default;
  // Bytes read into buf; 0 at the end of input. Fails once Interrupt was called.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Makes a blocked or later Read return at once; safe from any thread.
  virtual void Interrupt() = 0;
};

class StdoutWriter {
 public:
  static std::unique_ptr<StdoutWriter> Open();
  virtual ~StdoutWriter() = default;
  // Writes all of data, waiting while the reader is slow. Fails once Interrupt
  // was called, so a client that stops reading cannot hold the program.
  virtual base::Result<void> Write(std::string_view data) = 0;
  virtual void Interrupt() = 0;
};
// Keeps large buffers (replies of a megabyte) in the heap for reuse instead of
// mapping fresh pages for each one.
void TuneAllocatorForLargeMessages();

// A windowed program (vantry.exe on Windows) started from a console with
// neither its output nor its error redirected writes both to that console, so
// that "-version" or a failed start reads there. Nothing elsewhere, and
// nothing when either stream leads somewhere already (an MCP client's pipes).
void AttachParentConsole();

// Writes all of data to standard error; failures are ignored (it may be unattached).
void WriteStderr(std::string_view data);

}  // namespace platform
