// The edge node's usage spool: an append-only journal ("usage.log") of every
// metered row from the meter's flush until the control server has booked it,
// in numbered seals under random epochs, so that usage reaches the control
// server exactly once across reconnects, restarts and crashes.
//
// Every call but Unreported, Size, Err and Epochs does file I/O (a write and
// an fsync per record, compactions) and blocks: loop code reaches it through
// Blocking. `mu` serialises the operations; `umu` guards only the per-user
// index, so Unreported answers while a write or compaction runs; `pubMu`
// guards the copy of the size, errors and epochs that each operation
// publishes before it lets go of `mu`, so that the hello and heartbeat
// builders never wait for a write or a compaction. Order: mu, umu, pubMu.
//
// A spool whose disk refuses writes when it opens still opens: the previous
// run's pending usage stays in memory (and in the file as its "add" records)
// and is sealed, and this run's epoch started, by the first operation that
// can write again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/errors/time.h"
#include "internal/platform/log/log.h"
#include "internal/platform/tasks/clock.h"
#include "internal/server/clusterproto/messages.h"
#include "internal/server/node/files.h"
#include "internal/server/records/records.h"

namespace qv::node {

// "node: the usage spool is full"
extern const Error ErrSpoolFull;

inline constexpr int64_t kSpoolMaxBytes = 64 << 20;
inline constexpr size_t kSealRows = 5000;
inline constexpr uint64_t kMaxSeq = uint64_t{1} << 53;

// The system calls the spool makes on its file; tests replace them to
// inject faults. Each follows its system call: -1 with errno on failure.
struct SpoolFileOps {
  std::function<int(int fd)> sync;
  std::function<ssize_t(int fd, const void* data, size_t n)> write;
  std::function<int(int fd, int64_t length)> truncate;
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(const char* path, int flags, mode_t mode)> open;
};

struct SpoolOptions {
  // The spool's clock (the node's uncorrected local clock); the system
  // clock when unset. It must outlive the spool.
  const Clock* clock = nullptr;
  // How long an acknowledged seal is kept; 1 hour when zero or negative.
  std::chrono::nanoseconds retention{};
  log::Logger log = log::Logger::Default();
  // Unset members take the system calls.
  SpoolFileOps ops;
};

// One record of the file.
struct spoolRecord {
  std::string T;
  std::string Epoch;
  uint64_t Seq = 0;
  uint64_t NextSeq = 0;
  int64_t At = 0;
  int64_t From = 0;
  int64_t To = 0;
  std::vector<clusterproto::UsageRow> Rows;
  bool operator==(const spoolRecord&) const = default;
};
QV_JSON_FIELDS(spoolRecord, QV_FIELD(T, "t"), QV_FIELD_OMITEMPTY(Epoch, "epoch"),
               QV_FIELD_OMITEMPTY(Seq, "seq"), QV_FIELD_OMITEMPTY(NextSeq, "next_seq"),
               QV_FIELD_OMITEMPTY(At, "at"), QV_FIELD_OMITEMPTY(From, "from"),
               QV_FIELD_OMITEMPTY(To, "to"), QV_FIELD_OMITEMPTY(Rows, "rows"))

// A line's bytes: compact JSON, TAB, 8 lower-case hex digits of its CRC-32C, LF.
Result<std::string> encodeSpoolLine(std::string_view kind, std::string_view epoch, uint64_t seq,
                                    uint64_t next_seq, int64_t at, int64_t from, int64_t to,
                                    const std::vector<clusterproto::UsageRow>* rows);
// The record of one line (without its LF), or nullopt for a bad line.
std::optional<spoolRecord> decodeSpoolLine(std::string_view line);
// The same line appended to out (nothing is appended on failure).
Error appendSpoolLine(std::string& out, std::string_view kind, std::string_view epoch,
                      uint64_t seq, uint64_t next_seq, int64_t at, int64_t from, int64_t to,
                      const std::vector<clusterproto::UsageRow>* rows);
// CRC-32C (Castagnoli) as in iSCSI: through the processor's instruction
// where it has one, else crc32cTable (Boost.CRC's table).
uint32_t crc32c(std::string_view data);
uint32_t crc32cTable(std::string_view data);

// The next thing the usage loop sends.
using UsageBatch = std::variant<std::monostate, clusterproto::UsageReport, clusterproto::UsageSkip>;

class Spool {
 public:
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  Error Close();
  // The last published values: they never wait for a file write.
  int64_t Size();
  std::string Err();
  // Seals the previous run's usage and starts this run's epoch when the
  // opening could not write them; nothing once they are written.
  Error Settle();

  Error Add(const std::vector<records::UsageDay>& rows, Time at);
  std::pair<int, Error> Seal(int budget);
  UsageBatch NextBatch();
  Error Ack(const std::string& epoch, uint64_t applied);
  std::pair<int64_t, int64_t> Unreported(int64_t user, std::string_view month,
                                         const std::map<std::string, uint64_t>* as_of);
  std::vector<clusterproto::SpoolEpoch> Epochs();
  int Unacked();
  int PendingRows();
  std::string CurrentEpoch();
  Error Compact();

  // A canonical text of the whole in-memory model (epochs, seals with their
  // acknowledgement times, pending rows and window, the per-user index), for
  // tests that compare a spool with its read-back copy.
  std::string DebugDump();

 private:
  friend Result<std::shared_ptr<Spool>> OpenSpool(const std::string& dir, SpoolOptions opts);

  struct usageKey {
    int64_t user = 0;
    std::string day;
    auto operator<=>(const usageKey&) const = default;
  };
  struct spoolSeal {
    uint64_t seq = 0;
    int64_t from = 0, to = 0;
    std::vector<clusterproto::UsageRow> rows;
    int64_t ackedAt = 0;
    std::vector<int64_t> users;
  };
  struct spoolEpoch {
    std::string id;
    uint64_t nextSeq = 1;
    uint64_t acked = 0;
    std::vector<spoolSeal> seals;
  };
  struct sealRef {
    std::string epoch;
    uint64_t seq = 0;
    std::string month;
    int64_t in = 0, out = 0;
  };
  struct userUsage {
    std::vector<sealRef> seals;
    std::map<std::string, std::pair<int64_t, int64_t>> pending;
  };

  Spool() = default;

  int64_t nowMS() const;
  Error appendLocked(std::string_view kind, std::string_view epoch, uint64_t seq,
                     uint64_t next_seq, int64_t at, int64_t from, int64_t to,
                     const std::vector<clusterproto::UsageRow>* rows);
  Error compactLocked();
  Error writeAllLocked(const std::string& line);
  void reopenLocked();
  Error finishOpenLocked();
  void publishLocked();
  // Publishes on scope exit; declared after the lock guard of `mu`.
  struct publishOnExit {
    Spool* s;
    ~publishOnExit() { s->publishLocked(); }
  };
  std::string keepDamaged(std::string_view bytes);
  void reconstructSealLocked(spoolEpoch* ep);

  void addPendingLocked(const std::vector<clusterproto::UsageRow>& rows, int64_t from, int64_t to);
  void addSealLocked(spoolEpoch* ep, spoolSeal seal);
  void dropSealRefs(const spoolEpoch* ep, const spoolSeal& seal);  // expects umu held
  void ackLocked(spoolEpoch* ep, uint64_t n, int64_t t);
  std::pair<int, Error> sealLocked(spoolEpoch* ep, int limit);
  spoolEpoch* newEpochLocked();
  spoolEpoch* findOrCreateLocked(const std::string& id);
  spoolEpoch* applyRecord(spoolRecord& rec);  // takes the rows
  // The last epoch named, the length of the part that the file keeps as it
  // stands, and whether the file must be rewritten from memory (a damaged
  // line inside it, whose later records were replayed).
  struct replayed {
    spoolEpoch* last = nullptr;
    size_t good = 0;
    bool rewrite = false;
  };
  replayed replay(std::string_view data);
  void anomalousAckLocked(spoolEpoch* ep, uint64_t applied);
  void removeEpochLocked(spoolEpoch* ep);

  std::mutex mu_;
  std::string path_;
  int f_ = -1;
  int64_t size_ = 0;
  const Clock* clock_ = nullptr;
  std::chrono::nanoseconds retention_{};
  log::Logger log_;
  SpoolFileOps ops_;
  std::vector<std::unique_ptr<spoolEpoch>> epochs_;
  std::unordered_map<std::string, spoolEpoch*> byEpoch_;
  spoolEpoch* current_ = nullptr;
  // The last epoch the file named, while opening has no current epoch yet:
  // a compaction then writes it last, so it stays the last named.
  spoolEpoch* lastNamed_ = nullptr;
  std::map<usageKey, clusterproto::UsageRow> pending_;
  int64_t pendingFrom_ = 0, pendingTo_ = 0;
  std::mutex umu_;
  std::unordered_map<int64_t, userUsage> users_;
  std::string anomalyErr_;
  Time anomalyAt_;
  bool broken_ = false;
  int64_t compactedSize_ = 0;
  std::string lastErr_;
  std::string replayErr_;
  Time replayAt_;
  bool closed_ = false;
  // The opening's own records (the previous run's seal, this run's epoch)
  // are not written yet; current_ is unset until they are.
  bool deferOpen_ = false;

  struct published {
    std::string lastErr, replayErr, anomalyErr;
    Time replayAt, anomalyAt;
    std::vector<clusterproto::SpoolEpoch> epochs;
  };
  std::atomic<int64_t> pubSize_{0};
  std::mutex pubMu_;
  published pub_;
};

// Opens (creating it when missing) the spool in dir: replays "usage.log",
// cuts a torn tail, keeps a damaged part as "usage.log.corrupt-<UTC time>"
// and replays the records after it, seals usage the previous process left
// pending into its last epoch and starts a new epoch (later, when the disk
// refuses those writes now).
Result<std::shared_ptr<Spool>> OpenSpool(const std::string& dir, SpoolOptions opts);

}  // namespace qv::node
