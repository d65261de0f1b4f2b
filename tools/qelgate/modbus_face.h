// The Modbus TCP face: a server (libmodbus does the framing) that answers
// reads from the value cache and carries writes to the controllers.
//
// One thread per client, up to max_clients. libmodbus reads a request with
// a blocking modbus_receive and has no way to feed it bytes as they come, so
// a single select loop would have to frame requests by hand; with a thread
// each, a client that sends nothing or sends half a request holds only its
// own thread (closed after idle_timeout, or on libmodbus's byte time-out),
// and a write that waits for the controller holds only the client that
// asked for it, as that client waits for its answer anyway. Reads never
// touch a serial line, so the polling goes on whatever the clients do.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "face.h"
#include "modbus_config.h"
#include "value_cache.h"

namespace qelgate {

class ModbusMap;

class ModbusFace : public Face {
 public:
  // `writeWait[i]`: how long a write to a tag of line i may wait for the line.
  ModbusFace(const ModbusSettings& settings, ValueCache& cache, std::vector<Millis> writeWait);
  ~ModbusFace() override;
  const char* name() const override { return "Modbus TCP"; }
  // Listens; false with `error` when the address cannot be used.
  bool Start(std::string& error) override;
  // Closes the listening socket and every client; waits for their threads.
  void Stop() override;

  struct Counters {
    uint64_t connections = 0;  // accepted
    uint64_t turnedAway = 0;   // closed at once: max_clients reached
    uint64_t requests = 0;     // answered
    uint64_t exceptions = 0;   // answered with an exception
    uint64_t writes = 0;       // tag writes handed to the lines
    int clients = 0;           // connected now
  };
  Counters counters() const;

 private:
  struct Client {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void AcceptLoop();
  void Serve(Client* client);
  void Reap(bool all);

  ModbusSettings settings_;
  ValueCache& cache_;
  std::vector<Millis> writeWait_;
  std::unique_ptr<ModbusMap> map_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  // Values written and acknowledged by the controller, until the tag's next
  // read: a client that reads right after its write sees what it wrote, not
  // the value of the poll before the write.
  TagState WithWritten(TagId id);
  struct Written {
    Value value;
    SysTime at;
  };
  std::mutex writtenMutex_;
  std::map<TagId, Written> written_;

  mutable std::mutex mutex_;  // guards clients_ and counters_
  std::list<Client> clients_;
  Counters counters_;
};

}  // namespace qelgate
