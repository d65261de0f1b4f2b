// A pseudo-terminal pair for serial tests: the driver opens the slave side by
// name, the test plays the device (a controller) on the master side. Every
// read of the master is bounded by a time-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

using Bytes = std::vector<uint8_t>;

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  // The slave's path ("/dev/pts/3") and the port name the driver takes for it
  // ("pts/3", relative to /dev).
  const std::string& path() const { return path_; }
  std::string portName() const { return path_.substr(5); }
  int master() const { return master_; }

  // Writes every byte to the master side (bounded: fails after 5 s).
  bool Write(const Bytes& bytes) const;
  // Reads from the master side until n bytes have come or timeoutMs has
  // passed since the call; gives what came.
  Bytes Read(size_t n, int timeoutMs) const;
  // Reads until the line has been quiet for quietMs (or maxMs in all).
  Bytes ReadUntilQuiet(int quietMs, int maxMs = 5000) const;

  // Closes the slave descriptor that openpty gave, so the driver's is the
  // only one (the pair stays usable while the master is open).
  void CloseSlave();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Waits (bounded) until a descriptor has at least n bytes to read.
bool WaitForInput(int fd, int n, int timeoutMs);

// Builds byte vectors from lists, concatenated: Cat({0x10, 0x02}, frame).
Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace qel::test
