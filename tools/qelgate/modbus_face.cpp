/*
 * Serves a Modbus TCP face over the value cache. Start opens the listening socket and the accept
 * thread, which admits up to max_clients connections and gives each a Serve thread. Serve checks
 * each request against ModbusMap, which maps every register or bit to a tag and a position in it.
 * Reads are built from cache states, through WithWritten, into a temporary libmodbus mapping.
 * Writes are checked whole, then sent one tag at a time through cache_.Write. mutex_ guards
 * clients_ and counters_, and writtenMutex_ guards written_. Stop wakes the accept thread through
 * a pipe, shuts the client sockets down and joins every thread.
 */
#include "modbus_face.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "log.h"

namespace qelgate {

// Where each register (or bit) of each unit's four tables points: a tag and
// the register's position within it.
class ModbusMap {
 public:
  // A register's tag map and its position within that tag, counting from 0.
  struct Slot {
    const ModbusTagMap* map = nullptr;
    int offset = 0;
  };
  // Stores pointers into maps, so that vector must outlive this object unchanged. A register
  // claimed twice keeps the later map.
  explicit ModbusMap(const std::vector<ModbusTagMap>& maps) {
    for (const auto& m : maps) {
      units_.insert(m.unit);
      for (int i = 0; i < m.count; ++i) slots_[Key(m.unit, m.space, m.address + i)] = Slot{&m, i};
    }
  }
  const Slot* Find(int unit, ModbusSpace space, int address) const {
    const auto it = slots_.find(Key(unit, space, address));
    return it == slots_.end() ? nullptr : &it->second;
  }
  // Units with at least one mapped register, for the path-unavailable reply.
  bool HasUnit(int unit) const { return units_.count(unit) != 0; }

 private:
  // Packs the address into bits 0-15, the table into bits 16-17 and the unit from bit 18 up. Unit
  // 1, holding (2), address 100 gives 262144 + 131072 + 100 = 393316.
  static uint32_t Key(int unit, ModbusSpace space, int address) {
    return (static_cast<uint32_t>(unit) << 18) | (static_cast<uint32_t>(space) << 16) |
           static_cast<uint32_t>(address);
  }
  std::map<uint32_t, Slot> slots_;
  std::set<int> units_;
};

namespace {

constexpr int kIllegalFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;       // 0x01
constexpr int kIllegalAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;    // 0x02
constexpr int kIllegalValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;        // 0x03
constexpr int kDeviceFailure = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;  // 0x04
constexpr int kPathUnavailable = MODBUS_EXCEPTION_GATEWAY_PATH;           // 0x0A
constexpr int kTargetNoAnswer = MODBUS_EXCEPTION_GATEWAY_TARGET;          // 0x0B

// Reads a big-endian 16-bit field, as Modbus sends them.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The register `offset` of a tag's value as the Modbus client sees it.
uint16_t RegisterOf(const TagInfo& tag, const ModbusTagMap& map, const Value& value, int offset) {
  switch (tag.kind) {
    case TagKind::kBit:
      // A value of another type than the kind expects reads as 0, here and in the cases below.
      return std::holds_alternative<bool>(value) && std::get<bool>(value) ? 1 : 0;
    case TagKind::kWord:
      // Signed words travel as the controller holds them: two's complement.
      return std::holds_alternative<int32_t>(value) ? static_cast<uint16_t>(std::get<int32_t>(value) & 0xFFFF)
                                                    : 0;
    case TagKind::kFloat: {
      const float f =
          std::holds_alternative<double>(value) ? static_cast<float>(std::get<double>(value)) : 0.0f;
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      // A register is high when it is offset 0 with high-first order, or offset 1 with low-first
      // order. 1.0f (0x3F800000), high first, gives 0x3F80 then 0x0000.
      const bool high = (offset == 0) != (map.lowFirst == 1);
      return static_cast<uint16_t>(high ? bits >> 16 : bits & 0xFFFF);
    }
    case TagKind::kString: {
      const std::string* s = std::get_if<std::string>(&value);
      // Positions past the string's end read as 0, which pads the last registers with zero bytes.
      auto at = [&](size_t i) -> uint8_t { return s && i < s->size() ? static_cast<uint8_t>((*s)[i]) : 0; };
      const size_t i = static_cast<size_t>(offset) * 2;
      // The earlier character goes in the high byte: "AB" gives 0x4142.
      return static_cast<uint16_t>(at(i) << 8 | at(i + 1));
    }
  }
  return 0;
}

// A tag's value from the registers (or bits) a client wrote.
Value ValueOf(const TagInfo& tag, const ModbusTagMap& map, const std::vector<uint16_t>& words) {
  switch (tag.kind) {
    case TagKind::kBit:
      return words[0] != 0;
    case TagKind::kWord:
      // 0xFFFF becomes -1 for a signed word and 65535 for an unsigned one.
      return tag.isSigned ? static_cast<int32_t>(static_cast<int16_t>(words[0]))
                          : static_cast<int32_t>(words[0]);
    case TagKind::kFloat: {
      const uint32_t high = map.lowFirst == 1 ? words[1] : words[0];
      const uint32_t low = map.lowFirst == 1 ? words[0] : words[1];
      const uint32_t bits = high << 16 | low;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    case TagKind::kString: {
      std::string s;
      for (uint16_t w : words) {
        for (uint8_t c : {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w & 0xFF)}) {
          // The string ends at the first zero byte, so zero padding is dropped.
          if (c == 0) return s;
          s.push_back(static_cast<char>(c));
        }
      }
      return s;
    }
  }
  return {};
}

// A libmodbus mapping holding only the requested table, starting at the request's address, with
// the other three tables empty. Index i in Set is relative to that address, so modbus_reply finds
// the request's registers at 0..count-1.
struct Mapping {
  modbus_mapping_t* m;
  Mapping(ModbusSpace space, int address, int count) {
    const unsigned a = static_cast<unsigned>(address), n = static_cast<unsigned>(count);
    m = modbus_mapping_new_start_address(
        space == ModbusSpace::kCoil ? a : 0, space == ModbusSpace::kCoil ? n : 0,
        space == ModbusSpace::kDiscrete ? a : 0, space == ModbusSpace::kDiscrete ? n : 0,
        space == ModbusSpace::kHolding ? a : 0, space == ModbusSpace::kHolding ? n : 0,
        space == ModbusSpace::kInput ? a : 0, space == ModbusSpace::kInput ? n : 0);
  }
  ~Mapping() { modbus_mapping_free(m); }
  void Set(ModbusSpace space, int i, uint16_t value) {
    switch (space) {
      case ModbusSpace::kCoil:
        m->tab_bits[i] = value ? 1 : 0;
        break;
      case ModbusSpace::kDiscrete:
        m->tab_input_bits[i] = value ? 1 : 0;
        break;
      case ModbusSpace::kHolding:
        m->tab_registers[i] = value;
        break;
      case ModbusSpace::kInput:
        m->tab_input_registers[i] = value;
        break;
    }
  }
};

}  // namespace

ModbusFace::ModbusFace(const ModbusSettings& settings, ValueCache& cache, std::vector<Millis> writeWait)
    : settings_(settings), cache_(cache), writeWait_(std::move(writeWait)) {
  // The map is built once. Its slots point into settings_.maps.
  map_ = std::make_unique<ModbusMap>(settings_.maps);
}

ModbusFace::~ModbusFace() { Stop(); }

bool ModbusFace::Start(std::string& error) {
  // The _pi variant takes the port as a service string, so the port is converted to text.
  modbus_t* ctx = modbus_new_tcp_pi(settings_.host.c_str(), std::to_string(settings_.port).c_str());
  if (ctx == nullptr) {
    error = "cannot use " + settings_.host + ": " + modbus_strerror(errno);
    return false;
  }
  // 64 is the backlog of connections waiting to be accepted.
  listenFd_ = modbus_tcp_pi_listen(ctx, 64);
  const int listenErrno = errno;
  modbus_free(ctx);  // the listening socket stays open: it is ours now
  if (listenFd_ < 0) {
    error = "cannot listen on " + settings_.host + ":" + std::to_string(settings_.port) + ": " +
            std::strerror(listenErrno) +
            (settings_.port < 1024 ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)" : "");
    return false;
  }
  // Close-on-exec keeps the socket out of any program this process starts.
  fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
  // Stop writes to this pipe to wake the accept thread's poll at once.
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  stopping_ = false;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  Log("Modbus TCP: listening on " + settings_.host + ":" + std::to_string(settings_.port) + " (" +
      std::to_string(settings_.maps.size()) + " tags mapped, at most " +
      std::to_string(settings_.maxClients) + " clients)");
  return true;
}

void ModbusFace::Stop() {
  // With no accept thread, as before Start or after an earlier Stop, there is nothing to end.
  if (!acceptThread_.joinable()) return;
  stopping_ = true;
  const char byte = 1;
  // The write's result is ignored: even without the wake byte, the accept loop sees stopping_
  // within its one-second poll timeout.
  if (write(wakePipe_[1], &byte, 1) < 0) {
  }
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting the sockets down makes each client's blocked modbus_receive return, so its thread
    // ends. Each Serve closes its own fd.
    for (auto& client : clients_)
      if (client.fd >= 0) shutdown(client.fd, SHUT_RDWR);
  }
  // The accept thread has been joined, so no client can be added while all are joined here.
  Reap(true);
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
}

// Returns the cache's state, but a tag written through this face shows the written value while
// quality is good. This lasts until a read newer than the write arrives, or 10 seconds pass, and
// then the entry is dropped.
TagState ModbusFace::WithWritten(TagId id) {
  TagState state = cache_.State(id);
  std::lock_guard<std::mutex> lock(writtenMutex_);
  const auto it = written_.find(id);
  if (it == written_.end()) return state;
  // Until a read after the write (bounded, should the line stop reading it).
  if (state.readTime > it->second.at ||
      std::chrono::system_clock::now() - it->second.at > std::chrono::seconds(10)) {
    written_.erase(it);
  } else if (state.quality == Quality::kGood) {
    state.value = it->second.value;
  }
  return state;
}

ModbusFace::Counters ModbusFace::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

// Finished clients are moved out under the lock and joined after it is released. Serve takes
// mutex_ as its last step, so joining under the lock could wait forever.
void ModbusFace::Reap(bool all) {
  std::list<Client> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto next = std::next(it);
      if (all || it->finished) done.splice(done.end(), clients_, it);
      it = next;
    }
  }
  for (auto& client : done) client.thread.join();
}

void ModbusFace::AcceptLoop() {
  Clock::time_point lastTurnedAwayLog{};
  while (!stopping_) {
    // The one-second timeout lets the loop recheck stopping_ and reap finished clients even when
    // nothing happens.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    const int n = poll(fds, 2, 1000);
    Reap(false);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      // When out of descriptors, the listening socket stays readable. A short sleep keeps the loop
      // from spinning on it.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(Millis(100));
      continue;
    }
    const int one = 1;
    // TCP_NODELAY sends each small reply at once instead of holding it back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mutex_);
    // Over the limit, the connection is closed at once and counted. The log line appears at most
    // once per 10 seconds.
    if (counters_.clients >= settings_.maxClients) {
      ++counters_.turnedAway;
      close(fd);
      const auto now = Clock::now();
      if (now - lastTurnedAwayLog > std::chrono::seconds(10)) {
        lastTurnedAwayLog = now;
        Log("Modbus TCP: a connection was turned away: " + std::to_string(settings_.maxClients) +
            " clients are connected (max_clients)");
      }
      continue;
    }
    ++counters_.connections;
    ++counters_.clients;
    clients_.emplace_back();
    // clients_ is a std::list, so this element keeps its address while others are added or spliced
    // away, and the thread can hold the pointer.
    Client* client = &clients_.back();
    client->fd = fd;
    client->thread = std::thread([this, client] { Serve(client); });
  }
}

void ModbusFace::Serve(Client* client) {
  // The context only frames requests and replies on this client's socket.
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", 502);
  modbus_set_socket(ctx, client->fd);
  // With idle_timeout 0, no indication timeout is set here and the library's setting applies.
  if (settings_.idleTimeout.count() > 0) {
    const auto ms = settings_.idleTimeout.count();
    modbus_set_indication_timeout(ctx, static_cast<uint32_t>(ms / 1000),
                                  static_cast<uint32_t>(ms % 1000) * 1000);
  }
  // Half a second is allowed between the bytes of one frame.
  modbus_set_byte_timeout(ctx, 0, 500000);
  // The reply is framed on the socket set above; the host and port given to modbus_new_tcp are not
  // used to connect.
  const int offset = modbus_get_header_length(ctx);  // 7 for TCP: the MBAP header, unit id last
  uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!stopping_) {
    const int length = modbus_receive(ctx, req);
    if (length < 0) {
      if (errno == ETIMEDOUT && !stopping_)
        Detail("Modbus TCP: closing a client that sent nothing for " + DurationText(settings_.idleTimeout));
      else if (errno != ECONNRESET && !stopping_ && errno != 0)
        Detail(std::string("Modbus TCP: closing a client: ") + modbus_strerror(errno));
      break;
    }
    // A frame with no function code gets no reply.
    if (length <= offset) continue;
    // A protocol id other than 0 is not Modbus: the peer is not a Modbus client.
    if (req[2] != 0 || req[3] != 0) {
      Detail("Modbus TCP: closing a client that sent a frame with protocol id " +
             std::to_string(Be16(req + 2)));
      break;
    }
    // The unit id is the last header byte, and the function code is the first PDU byte.
    const int unit = req[offset - 1];
    const int function = req[offset];
    int exception = 0;
    std::vector<std::pair<TagId, Value>> writes;
    std::unique_ptr<Mapping> mapping;

    // Only the first failure is kept, and the reply carries that code.
    auto fail = [&](int code) {
      if (exception == 0) exception = code;
    };
    const uint8_t* pdu = req + offset;
    const int pduLength = length - offset;
    ModbusSpace space = ModbusSpace::kHolding;
    int address = 0, count = 0;
    bool isWrite = false;
    std::vector<uint16_t> written;  // registers or bits (0/1) of a write
    switch (function) {
      case MODBUS_FC_READ_COILS:
      case MODBUS_FC_READ_DISCRETE_INPUTS:
      case MODBUS_FC_READ_HOLDING_REGISTERS:
      case MODBUS_FC_READ_INPUT_REGISTERS: {
        space = function == MODBUS_FC_READ_COILS               ? ModbusSpace::kCoil
                : function == MODBUS_FC_READ_DISCRETE_INPUTS   ? ModbusSpace::kDiscrete
                : function == MODBUS_FC_READ_HOLDING_REGISTERS ? ModbusSpace::kHolding
                                                               : ModbusSpace::kInput;
        // Function code, address and count make 5 bytes.
        if (pduLength < 5) {
          fail(kIllegalValue);
          break;
        }
        address = Be16(pdu + 1);
        count = Be16(pdu + 3);
        // Read coils (1) and read discrete inputs (2) are the two function codes below the
        // register reads.
        const bool bits = function <= MODBUS_FC_READ_DISCRETE_INPUTS;
        if (count < 1 || count > (bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS))
          fail(kIllegalValue);
        break;
      }
      case MODBUS_FC_WRITE_SINGLE_COIL:
      case MODBUS_FC_WRITE_SINGLE_REGISTER: {
        isWrite = true;
        space = function == MODBUS_FC_WRITE_SINGLE_COIL ? ModbusSpace::kCoil : ModbusSpace::kHolding;
        if (pduLength < 5) {
          fail(kIllegalValue);
          break;
        }
        address = Be16(pdu + 1);
        count = 1;
        const uint16_t value = Be16(pdu + 3);
        if (function == MODBUS_FC_WRITE_SINGLE_COIL) {
          // A single coil write must carry 0xFF00 (on) or 0x0000 (off).
          if (value != 0xFF00 && value != 0x0000) fail(kIllegalValue);
          written.push_back(value == 0xFF00 ? 1 : 0);
        } else {
          written.push_back(value);
        }
        break;
      }
      case MODBUS_FC_WRITE_MULTIPLE_COILS:
      case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        isWrite = true;
        const bool bits = function == MODBUS_FC_WRITE_MULTIPLE_COILS;
        space = bits ? ModbusSpace::kCoil : ModbusSpace::kHolding;
        if (pduLength < 6) {
          fail(kIllegalValue);
          break;
        }
        address = Be16(pdu + 1);
        count = Be16(pdu + 3);
        const int bytes = pdu[5];
        // The byte count must match the count: 10 coils need (10+7)/8 = 2 bytes and 3 registers
        // need 6. The frame must also hold that many bytes.
        if (count < 1 || count > (bits ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS) ||
            bytes != (bits ? (count + 7) / 8 : count * 2) || pduLength < 6 + bytes) {
          fail(kIllegalValue);
          break;
        }
        for (int i = 0; i < count; ++i)
          written.push_back(bits ? (pdu[6 + i / 8] >> (i % 8)) & 1 : Be16(pdu + 6 + 2 * i));
        break;
      }
      default:
        fail(kIllegalFunction);
    }
    // Address 65535 with count 2 reaches 65537, past the last register.
    if (exception == 0 && address + count > 65536) fail(kIllegalAddress);
    // A unit with no mapped register gets the gateway-path exception (0x0A).
    if (exception == 0 && !map_->HasUnit(unit)) fail(kPathUnavailable);

    // Which tags the request covers; every register must be mapped.
    std::vector<const ModbusMap::Slot*> slots;
    if (exception == 0) {
      // One unmapped register anywhere in the range fails the whole request.
      for (int i = 0; i < count; ++i) {
        const ModbusMap::Slot* slot = map_->Find(unit, space, address + i);
        if (slot == nullptr) {
          fail(kIllegalAddress);
          break;
        }
        slots.push_back(slot);
      }
    }
    if (exception == 0 && !isWrite) {
      mapping = std::make_unique<Mapping>(space, address, count);
      const ModbusTagMap* last = nullptr;
      TagState state;
      for (int i = 0; i < count && exception == 0; ++i) {
        const ModbusTagMap& m = *slots[i]->map;
        // Registers of one tag are adjacent, so each tag's state is fetched once, and both halves
        // of a float come from the same value.
        if (&m != last) {
          state = WithWritten(m.id);
          last = &m;
          // A tag whose quality is not good fails the whole read with gateway-target (0x0B); the
          // loop ends once exception is set.
          if (state.quality != Quality::kGood) fail(kTargetNoAnswer);
        }
        mapping->Set(space, i, RegisterOf(cache_.tag(m.id), m, state.value, slots[i]->offset));
      }
    }
    if (exception == 0 && isWrite) {
      // Checked whole before anything is sent: every tag writable, covered
      // whole, its value acceptable.
      for (int i = 0; i < count && exception == 0;) {
        const ModbusTagMap& m = *slots[i]->map;
        const TagInfo& tag = cache_.tag(m.id);
        if (!tag.writable) {
          fail(kIllegalAddress);
          break;
        }
        // Each write must start at the tag's first register and cover all of it.
        if (slots[i]->offset != 0 || i + m.count > count) {
          fail(kIllegalValue);  // half a float or part of a string
          break;
        }
        std::vector<uint16_t> words(written.begin() + i, written.begin() + i + m.count);
        Value value;
        // A non-empty message from CheckWriteValue refuses the write. Otherwise value receives the
        // value to send.
        if (!CheckWriteValue(tag, ValueOf(tag, m, words), value).empty()) {
          fail(kIllegalValue);
          break;
        }
        writes.emplace_back(m.id, value);
        i += m.count;
      }
      // Tags are written one at a time, in address order. After the first failure the rest are not
      // sent, but earlier writes have already gone to the line.
      for (const auto& [id, value] : writes) {
        if (exception != 0) break;
        const TagInfo& tag = cache_.tag(id);
        // Each write waits as long as its line's entry in writeWait_, or 10 seconds when the line
        // has none.
        const Millis wait = tag.lineIndex < writeWait_.size() ? writeWait_[tag.lineIndex] : Millis(10000);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++counters_.writes;
        }
        const WriteResult result = cache_.Write(id, value, wait);
        Detail("Modbus TCP: write " + tag.controller + "/" + tag.name + " = " + ValueText(value) + ": " +
               WriteCodeName(result.code) + (result.error.empty() ? "" : " (" + result.error + ")"));
        switch (result.code) {
          case WriteResult::Code::kOk: {
            std::lock_guard<std::mutex> lock(writtenMutex_);
            // Remembered so that reads show the written value until the line reads the tag again
            // (see WithWritten).
            written_[id] = Written{value, std::chrono::system_clock::now()};
            break;
          }
          case WriteResult::Code::kRejected:
            fail(kIllegalValue);
            break;
          case WriteResult::Code::kRefused:
            fail(kDeviceFailure);
            break;
          case WriteResult::Code::kFailed:
          case WriteResult::Code::kTimedOut:
            fail(kTargetNoAnswer);
            break;
        }
      }
      // The mapping only lets modbus_reply build its echo of the write; the values stored in it
      // are discarded with it.
      if (exception == 0) mapping = std::make_unique<Mapping>(space, address, count);
    }
    int rc;
    if (exception != 0)
      rc = modbus_reply_exception(ctx, req, static_cast<unsigned>(exception));
    else
      rc = modbus_reply(ctx, req, length, mapping->m);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.requests;
      if (exception != 0) ++counters_.exceptions;
    }
    // Failing to send the reply ends this client's connection.
    if (rc < 0) break;
  }
  modbus_free(ctx);
  // The fd is closed and finished is set under mutex_, so Reap joins only threads that are done
  // with their client.
  std::lock_guard<std::mutex> lock(mutex_);
  close(client->fd);
  client->fd = -1;
  --counters_.clients;
  client->finished = true;
}

}  // namespace qelgate
