#include "internal/server/node/spool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "internal/platform/json/json.h"

namespace qv::node {

const Error ErrSpoolFull = Error::New("node: the usage spool is full");

namespace {

using clusterproto::UsageRow;

constexpr int64_t kCompactFloor = 8 << 20;
constexpr int64_t kCompactGrowth = 2 << 20;
constexpr auto kReportFor = std::chrono::hours(1);

const Error ErrSpoolClosed = Error::New("node: usage spool is closed");
const Error ErrSeqExhausted = Error::New("node: usage sequence numbers exhausted for this epoch");

Error spoolOSErr(std::string_view op, const std::string& path, int e) { return osError(op, path, e); }

int64_t UnixMilli(Time t) { return t.Unix() * 1000 + t.Nanosecond() / 1000000; }
Time FromUnixMilli(int64_t ms) {
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return Time::FromUnix(sec, rem * 1000000);
}

std::string MonthOf(const std::string& day) { return day.size() > 7 ? day.substr(0, 7) : day; }

template <class F>
auto RetryEINTR(F f) {
  decltype(f()) rc;
  do {
    rc = f();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void FillOps(SpoolFileOps& ops) {
  if (!ops.sync) ops.sync = [](int fd) { return ::fsync(fd); };
  if (!ops.write)
    ops.write = [](int fd, const void* p, size_t n) { return ::write(fd, p, n); };
  if (!ops.truncate)
    ops.truncate = [](int fd, int64_t len) { return ::ftruncate(fd, static_cast<off_t>(len)); };
  if (!ops.rename) ops.rename = [](const char* a, const char* b) { return ::rename(a, b); };
  if (!ops.open)
    ops.open = [](const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); };
}

constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

}  // namespace

uint32_t crc32cTable(std::string_view data) {
  boost::crc_optimal<32, 0x1EDC6F41, ~0u, ~0u, true, true> crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

#if defined(__x86_64__)
namespace {
// The same checksum through the processor's CRC32 instruction (SSE 4.2),
// which computes exactly this polynomial: a compaction checksums up to
// 64 MiB, which the table takes a few hundred milliseconds over.
__attribute__((target("sse4.2"))) uint32_t Crc32cSSE42(std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  uint64_t c = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, static_cast<unsigned char>(*p));
  return ~c32;
}
}  // namespace
#endif

uint32_t crc32c(std::string_view data) {
#if defined(__x86_64__)
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return Crc32cSSE42(data);
#endif
  return crc32cTable(data);
}

Error appendSpoolLine(std::string& out, std::string_view kind, std::string_view epoch,
                      uint64_t seq, uint64_t next_seq, int64_t at, int64_t from, int64_t to,
                      const std::vector<UsageRow>* rows) {
  size_t start = out.size();
  spoolRecord rec;
  rec.T = std::string(kind);
  rec.Epoch = std::string(epoch);
  rec.Seq = seq;
  rec.NextSeq = next_seq;
  rec.At = at;
  rec.From = from;
  rec.To = to;
  Error err = json::MarshalAppend(out, rec);
  // Rows are the bulk of a seal: encode them in place rather than copying
  // them into the record; "rows" is the record's last member.
  if (!err && rows != nullptr && !rows->empty()) {
    out.pop_back();
    out += ",\"rows\":";
    err = json::MarshalAppend(out, *rows);
    out.push_back('}');
  }
  if (err) {
    out.resize(start);
    return err;
  }
  uint32_t c = crc32c(std::string_view(out).substr(start));
  char tail[10];
  tail[0] = '\t';
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) tail[1 + i] = kHex[(c >> (28 - 4 * i)) & 0xf];
  tail[9] = '\n';
  out.append(tail, sizeof tail);
  return {};
}

Result<std::string> encodeSpoolLine(std::string_view kind, std::string_view epoch, uint64_t seq,
                                    uint64_t next_seq, int64_t at, int64_t from, int64_t to,
                                    const std::vector<UsageRow>* rows) {
  std::string line;
  if (Error err = appendSpoolLine(line, kind, epoch, seq, next_seq, at, from, to, rows)) return err;
  return line;
}

std::optional<spoolRecord> decodeSpoolLine(std::string_view line) {
  size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() - tab - 1 != 8) return std::nullopt;
  std::string_view body = line.substr(0, tab), sum = line.substr(tab + 1);
  if (fmt::format("{:08x}", crc32c(body)) != sum) return std::nullopt;
  spoolRecord rec;
  if (json::Unmarshal(body, rec)) return std::nullopt;
  if (rec.T != "epoch" && rec.T != "add" && rec.T != "seal" && rec.T != "ack") return std::nullopt;
  return rec;
}

// ---- Spool: file, records, closing, reporting -------------------------------

Spool::~Spool() {
  if (f_ >= 0) ::close(f_);
}

int64_t Spool::nowMS() const { return UnixMilli(clock_->Now()); }

Error Spool::Close() {
  std::lock_guard lk(mu_);
  publishOnExit pub{this};
  if (closed_) return {};
  closed_ = true;
  if (f_ < 0) return {};
  int fd = f_;
  f_ = -1;
  if (::close(fd) != 0) return spoolOSErr("close", path_, errno);
  return {};
}

int64_t Spool::Size() { return pubSize_.load(std::memory_order_relaxed); }

std::string Spool::Err() {
  Time now = clock_->Now();
  std::vector<std::string> parts;
  std::lock_guard lk(pubMu_);
  if (!pub_.lastErr.empty()) parts.push_back(pub_.lastErr);
  if (!pub_.replayErr.empty() && now - pub_.replayAt < kReportFor) parts.push_back(pub_.replayErr);
  if (!pub_.anomalyErr.empty() && now - pub_.anomalyAt < kReportFor)
    parts.push_back(pub_.anomalyErr);
  return fmt::format("{}", fmt::join(parts, "; "));
}

void Spool::publishLocked() {
  std::vector<clusterproto::SpoolEpoch> eps;
  for (const auto& ep : epochs_) {
    if (ep->seals.empty() && ep.get() != current_) continue;
    eps.push_back(clusterproto::SpoolEpoch{
        ep->id, ep->seals.empty() ? ep->nextSeq : ep->seals.front().seq, ep->acked, ep->nextSeq});
  }
  pubSize_.store(size_, std::memory_order_relaxed);
  std::lock_guard lk(pubMu_);
  pub_.lastErr = lastErr_;
  pub_.replayErr = replayErr_;
  pub_.replayAt = replayAt_;
  pub_.anomalyErr = anomalyErr_;
  pub_.anomalyAt = anomalyAt_;
  pub_.epochs = std::move(eps);
}

Error Spool::writeAllLocked(const std::string& line) {
  Error werr;
  if (f_ < 0) {
    werr = Errorf("write {}: the file is not open", path_);
  } else {
    ssize_t n = RetryEINTR([&] { return ops_.write(f_, line.data(), line.size()); });
    if (n < 0) {
      werr = spoolOSErr("write", path_, errno);
    } else if (static_cast<size_t>(n) < line.size()) {
      werr = Error::New("short write");
    } else if (RetryEINTR([&] { return ops_.sync(f_); }) != 0) {
      werr = spoolOSErr("sync", path_, errno);
    }
  }
  if (!werr) return {};
  // Whatever part of the line reached the file goes again, so the file
  // holds whole records only; if that fails the next append rewrites it.
  if (f_ < 0 || RetryEINTR([&] { return ops_.truncate(f_, size_); }) != 0) broken_ = true;
  Error e = Wrap(werr, "node: write usage spool");
  lastErr_ = e.Message();
  return e;
}

Error Spool::appendLocked(std::string_view kind, std::string_view epoch, uint64_t seq,
                          uint64_t next_seq, int64_t at, int64_t from, int64_t to,
                          const std::vector<UsageRow>* rows) {
  if (closed_) return ErrSpoolClosed;
  auto line = encodeSpoolLine(kind, epoch, seq, next_seq, at, from, to, rows);
  if (!line.ok()) return Wrap(line.error(), "node: encode spool record");
  int64_t len = static_cast<int64_t>(line->size());
  if (broken_ || (size_ + len > kCompactFloor && size_ > compactedSize_ + kCompactGrowth)) {
    Error ce = compactLocked();
    if (ce && broken_) {
      Error e = Wrap(ce, "node: usage spool");
      lastErr_ = e.Message();
      return e;
    }
    // The append goes on and its success clears lastErr: the log is the
    // only trace of a file that keeps growing past what it should hold.
    if (ce) log_.Warn("node: usage spool compaction failed; appending anyway", {{"err", ce}});
  }
  if (size_ + len > kSpoolMaxBytes) {
    Error e = Error::WithCauses(fmt::format("{} ({} MiB)", ErrSpoolFull.Message(), 64),
                                {ErrSpoolFull});
    lastErr_ = e.Message();
    return e;
  }
  QV_RETURN_IF_ERROR(writeAllLocked(*line));
  size_ += len;
  lastErr_.clear();
  return {};
}

// ---- State changes ----------------------------------------------------------

void Spool::addPendingLocked(const std::vector<UsageRow>& rows, int64_t from, int64_t to) {
  std::lock_guard ulk(umu_);
  bool took = false;
  for (const UsageRow& r : rows) {
    if (r.UserID <= 0 || r.Day.empty() || (r.BytesIn == 0 && r.BytesOut == 0 && r.Requests == 0))
      continue;
    took = true;
    auto [it, fresh] = pending_.try_emplace(usageKey{r.UserID, r.Day});
    UsageRow& p = it->second;
    if (fresh) {
      p.UserID = r.UserID;
      p.Day = r.Day;
    }
    p.BytesIn += r.BytesIn;
    p.BytesOut += r.BytesOut;
    p.Requests += r.Requests;
    auto& m = users_[r.UserID].pending[MonthOf(r.Day)];
    m.first += r.BytesIn;
    m.second += r.BytesOut;
  }
  if (!took) return;
  if (pendingFrom_ == 0 || (from != 0 && from < pendingFrom_)) pendingFrom_ = from;
  if (to > pendingTo_) pendingTo_ = to;
}

void Spool::dropSealRefs(const spoolEpoch* ep, const spoolSeal& seal) {
  for (int64_t u : seal.users) {
    auto it = users_.find(u);
    if (it == users_.end()) continue;
    auto& refs = it->second.seals;
    std::erase_if(refs, [&](const sealRef& r) { return r.seq == seal.seq && r.epoch == ep->id; });
    if (refs.empty() && it->second.pending.empty()) users_.erase(it);
  }
}

void Spool::addSealLocked(spoolEpoch* ep, spoolSeal seal) {
  std::lock_guard ulk(umu_);
  auto pos = std::lower_bound(ep->seals.begin(), ep->seals.end(), seal.seq,
                              [](const spoolSeal& s, uint64_t q) { return s.seq < q; });
  if (pos != ep->seals.end() && pos->seq == seal.seq) {
    dropSealRefs(ep, *pos);
    pos = ep->seals.erase(pos);
  }
  if (seal.seq >= ep->nextSeq) ep->nextSeq = seal.seq + 1;
  std::map<std::pair<int64_t, std::string>, std::pair<int64_t, int64_t>> tally;
  std::vector<int64_t> touched;
  for (const UsageRow& r : seal.rows) {
    auto pit = pending_.find(usageKey{r.UserID, r.Day});
    if (pit != pending_.end()) {
      const UsageRow& p = pit->second;
      auto uit = users_.find(p.UserID);
      if (uit != users_.end()) {
        auto mit = uit->second.pending.find(MonthOf(p.Day));
        if (mit != uit->second.pending.end()) {
          if (mit->second.first == p.BytesIn && mit->second.second == p.BytesOut) {
            uit->second.pending.erase(mit);
          } else {
            mit->second.first -= p.BytesIn;
            mit->second.second -= p.BytesOut;
          }
        }
        touched.push_back(p.UserID);
      }
      pending_.erase(pit);
    }
    if (r.UserID > 0) {
      auto& t = tally[{r.UserID, MonthOf(r.Day)}];
      t.first += r.BytesIn;
      t.second += r.BytesOut;
    }
  }
  if (pending_.empty()) pendingFrom_ = pendingTo_ = 0;
  seal.users.clear();
  for (const auto& [key, sums] : tally) {
    if (seal.users.empty() || seal.users.back() != key.first) seal.users.push_back(key.first);
    users_[key.first].seals.push_back(sealRef{ep->id, seal.seq, key.second, sums.first, sums.second});
  }
  // A user whose last pending month went into a seal without rows of its
  // own (only possible for rows with a non-positive ID) leaves the index.
  for (int64_t u : touched) {
    auto it = users_.find(u);
    if (it != users_.end() && it->second.seals.empty() && it->second.pending.empty())
      users_.erase(it);
  }
  ep->seals.insert(pos, std::move(seal));
}

void Spool::ackLocked(spoolEpoch* ep, uint64_t n, int64_t t) {
  if (t == 0) t = nowMS();
  ep->acked = n;
  for (spoolSeal& s : ep->seals) {
    if (s.seq <= n) {
      if (s.ackedAt == 0) s.ackedAt = t;
    } else {
      s.ackedAt = 0;
    }
  }
  if (n >= ep->nextSeq && ep != current_) ep->nextSeq = n + 1;
}

std::pair<int, Error> Spool::sealLocked(spoolEpoch* ep, int limit) {
  std::vector<usageKey> keys;
  keys.reserve(pending_.size());
  for (const auto& [k, _] : pending_) keys.push_back(k);  // the map is in (user, day) order
  int64_t from = pendingFrom_, to = pendingTo_;
  int made = 0;
  size_t next = 0;
  while (next < keys.size() && (limit < 0 || made < limit)) {
    if (ep->nextSeq > kMaxSeq) {
      lastErr_ = ErrSeqExhausted.Message();
      return {made, ErrSeqExhausted};
    }
    size_t end = std::min(keys.size(), next + kSealRows);
    std::vector<UsageRow> rows;
    rows.reserve(end - next);
    for (size_t i = next; i < end; ++i) rows.push_back(pending_.at(keys[i]));
    uint64_t seq = ep->nextSeq;
    if (Error e = appendLocked("seal", ep->id, seq, 0, nowMS(), from, to, &rows)) return {made, e};
    spoolSeal s;
    s.seq = seq;
    s.from = from;
    s.to = to;
    s.rows = std::move(rows);
    addSealLocked(ep, std::move(s));
    ++made;
    next = end;
  }
  return {made, {}};
}

Spool::spoolEpoch* Spool::newEpochLocked() {
  auto ep = std::make_unique<spoolEpoch>();
  do {
    ep->id = randomHex(16);
  } while (byEpoch_.count(ep->id) != 0);
  spoolEpoch* p = ep.get();
  byEpoch_[p->id] = p;
  epochs_.push_back(std::move(ep));
  return p;
}

Spool::spoolEpoch* Spool::findOrCreateLocked(const std::string& id) {
  auto it = byEpoch_.find(id);
  if (it != byEpoch_.end()) return it->second;
  auto ep = std::make_unique<spoolEpoch>();
  ep->id = id;
  spoolEpoch* p = ep.get();
  byEpoch_[id] = p;
  epochs_.push_back(std::move(ep));
  return p;
}

void Spool::removeEpochLocked(spoolEpoch* ep) {
  byEpoch_.erase(ep->id);
  std::erase_if(epochs_, [&](const std::unique_ptr<spoolEpoch>& e) { return e.get() == ep; });
}

Spool::spoolEpoch* Spool::applyRecord(spoolRecord& rec) {
  if (rec.T == "add") {
    addPendingLocked(rec.Rows, rec.From != 0 ? rec.From : rec.At, rec.At);
    return nullptr;
  }
  if (rec.Epoch.empty()) return nullptr;
  spoolEpoch* ep = findOrCreateLocked(rec.Epoch);
  if (rec.T == "epoch") {
    if (ep->nextSeq < rec.NextSeq) ep->nextSeq = rec.NextSeq;
    return ep;
  }
  if (rec.T == "seal") {
    if (rec.Seq != 0) {
      spoolSeal s;
      s.seq = rec.Seq;
      s.from = rec.From;
      s.to = rec.To;
      s.rows = std::move(rec.Rows);
      if (ep->acked >= rec.Seq) s.ackedAt = rec.At != 0 ? rec.At : nowMS();
      addSealLocked(ep, std::move(s));
    }
  } else if (rec.T == "ack") {
    ackLocked(ep, rec.Seq, rec.At);
  }
  return nullptr;
}

// A line that does not decode may hold a whole record after a torn one (a
// write cut short, then the next append): the record that starts latest in
// it and decodes on its own.
std::optional<spoolRecord> salvageLine(std::string_view line) {
  for (size_t at = line.rfind("{\"t\":\""); at != std::string_view::npos && at > 0;
       at = line.rfind("{\"t\":\"", at - 1)) {
    if (auto rec = decodeSpoolLine(line.substr(at))) return rec;
  }
  return std::nullopt;
}

// The damaged line may have been the seal that the writer made next: of its
// current epoch (the last one named), numbered nextSeq, of the first 5000
// pending rows with the pending window, exactly as sealLocked makes it.
// Rebuilding that seal under the same number keeps those rows from being
// sealed again under a new one (the control server applies each number once,
// so a copy of a seal it already booked is not booked twice); when the line
// was something else, the writer had not made that seal, and these rows are
// the ones it would have sealed under that number.
void Spool::reconstructSealLocked(spoolEpoch* ep) {
  spoolSeal seal;
  seal.seq = ep->nextSeq;
  seal.from = pendingFrom_;
  seal.to = pendingTo_;
  for (const auto& [_, r] : pending_) {
    if (seal.rows.size() == kSealRows) break;
    seal.rows.push_back(r);
  }
  if (ep->acked >= seal.seq) seal.ackedAt = nowMS();
  addSealLocked(ep, std::move(seal));
}

std::string Spool::keepDamaged(std::string_view bytes) {
  Time now = clock_->Now();
  std::time_t t = static_cast<std::time_t>(now.Unix());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = path_ + ".corrupt-" + stamp;
  std::string name = base;
  struct stat st;
  for (int i = 1; ::lstat(name.c_str(), &st) == 0; ++i) name = base + "-" + std::to_string(i);
  if (Error e = writeSynced(name, bytes, 0600, ops_.sync, ops_.open)) {
    ::unlink(name.c_str());
    log_.Error("node: cannot keep the damaged part of the usage spool", {{"err", e}});
    return "";
  }
  syncDir(std::filesystem::path(path_).parent_path().string());
  return name;
}

Spool::replayed Spool::replay(std::string_view data) {
  struct line {
    size_t start = 0, end = 0;  // end: just after the LF
    std::optional<spoolRecord> rec;
    bool bad = false;
  };
  std::vector<line> lines;
  for (size_t at = 0; at < data.size();) {
    size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos) break;  // an unfinished last line
    line l;
    l.start = at;
    l.end = lf + 1;
    std::string_view text = data.substr(at, lf - at);
    l.rec = decodeSpoolLine(text);
    if (!l.rec) {
      l.bad = true;
      l.rec = salvageLine(text);
    }
    lines.push_back(std::move(l));
    at = lf + 1;
  }
  replayed out;
  size_t complete = lines.empty() ? 0 : lines.back().end;
  // A bad last line with nothing to salvage is a write a crash cut short:
  // dropped without a report, as is an unfinished one.
  size_t n = lines.size();
  if (n > 0 && lines[n - 1].bad && !lines[n - 1].rec) {
    complete = lines[n - 1].start;
    --n;
  }
  size_t first_bad = n;
  for (size_t i = 0; i < n; ++i) {
    if (lines[i].bad) {
      first_bad = i;
      break;
    }
  }
  if (first_bad < n) {
    std::string kept = keepDamaged(data.substr(lines[first_bad].start));
    int bad_lines = 0;
    for (size_t i = first_bad; i < n; ++i) bad_lines += lines[i].bad;
    replayErr_ = fmt::format(
        "usage spool corrupted at line {}; {} damaged line(s) were dropped{}", first_bad + 1,
        bad_lines, kept.empty() ? "" : " and kept in " + kept);
    replayAt_ = clock_->Now();
    log_.Error("node: usage spool is corrupted; the damaged lines were dropped and the records "
               "after them replayed",
               {{"line", int64_t(first_bad + 1)}, {"damaged", int64_t{bad_lines}}, {"kept", kept}});
    out.rewrite = true;
  }
  // What the later records say of a damaged line: where each seal number
  // last appears, the acknowledgements of each epoch in file order, the
  // first line that names each epoch, and which epochs have an "epoch"
  // record of their own.
  std::map<std::pair<std::string, uint64_t>, size_t> seal_at;
  std::map<std::string, std::vector<std::pair<size_t, uint64_t>>> acks;
  std::map<std::string, size_t> first_named;
  std::set<std::string> has_record;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = lines[i].rec;
    if (!r || r->Epoch.empty()) continue;
    if (r->T == "seal") seal_at[{r->Epoch, r->Seq}] = i;
    if (r->T == "ack") acks[r->Epoch].emplace_back(i, r->Seq);
    if (r->T == "epoch") has_record.insert(r->Epoch);
    first_named.emplace(r->Epoch, i);
  }
  auto acked_later = [&](const std::string& epoch, uint64_t seq, size_t after) {
    auto it = acks.find(epoch);
    if (it == acks.end()) return false;
    for (auto a = it->second.rbegin(); a != it->second.rend() && a->first > after; ++a) {
      if (a->second >= seq) return true;
    }
    return false;
  };
  // A run's "epoch" record comes right after the previous run's last record
  // and before anything else of its epoch, and every run writes one: a
  // damaged line can have been one only when the very next line is the
  // first to name an epoch that has no such record anywhere.
  auto maybe_epoch_record = [&](size_t i) {
    if (i + 1 >= n || !lines[i + 1].rec || lines[i + 1].rec->Epoch.empty()) return false;
    const std::string& e = lines[i + 1].rec->Epoch;
    return first_named[e] == i + 1 && has_record.count(e) == 0;
  };
  for (size_t i = 0; i < n; ++i) {
    if (lines[i].bad && out.last != nullptr && !pending_.empty()) {
      // Was the damaged line the writer's next seal? Not when a later record
      // holds that number. Yes when a later acknowledgement covers that
      // number (the control server had it, so its rows must not be sealed
      // again under another). Otherwise only an "epoch" record could have
      // stood there instead, and only where one fits (a writer seals all
      // pending rows before it writes one, so a seal is what it was).
      uint64_t seq = out.last->nextSeq;
      auto later = seal_at.find({out.last->id, seq});
      bool held_later = later != seal_at.end() && later->second > i;
      bool other =
          held_later || (!acked_later(out.last->id, seq, i) && maybe_epoch_record(i));
      if (!other && seq <= kMaxSeq) reconstructSealLocked(out.last);
    }
    if (lines[i].rec) {
      if (spoolEpoch* ep = applyRecord(*lines[i].rec)) out.last = ep;
    }
  }
  out.good = complete;
  return out;
}

// ---- Opening ---------------------------------------------------------------

Result<std::shared_ptr<Spool>> OpenSpool(const std::string& dir, SpoolOptions opts) {
  std::shared_ptr<Spool> s(new Spool());
  s->clock_ = opts.clock != nullptr ? opts.clock : &SystemClock();
  s->retention_ = opts.retention > std::chrono::nanoseconds::zero()
                      ? opts.retention
                      : std::chrono::nanoseconds(std::chrono::hours(1));
  s->log_ = std::move(opts.log);
  s->ops_ = std::move(opts.ops);
  FillOps(s->ops_);
  s->path_ = (std::filesystem::path(dir) / "usage.log").string();

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Wrap(Errorf("mkdir {}: {}", dir, ec.message()), "node: create spool directory");
  ::chmod(dir.c_str(), 0700);

  std::string data;
  {
    int fd = RetryEINTR([&] { return ::open(s->path_.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0 && errno != ENOENT) return Wrap(spoolOSErr("open", s->path_, errno), "node: read usage spool");
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0) data.reserve(static_cast<size_t>(st.st_size));
      Error re = readAll(fd, s->path_, data);
      if (re) {
        ::close(fd);
        return Wrap(re, "node: read usage spool");
      }
      ::close(fd);
    }
  }
  auto [last, good, rewrite] = s->replay(data);
  s->lastNamed_ = last;

  s->f_ = RetryEINTR(
      [&] { return s->ops_.open(s->path_.c_str(), kAppendFlags, 0600); });
  if (s->f_ < 0) return Wrap(spoolOSErr("open", s->path_, errno), "node: open usage spool");
  // A damaged file is rewritten from memory below (its damaged part is kept
  // aside already): it stands as it is until that rewrite is in place.
  if (!rewrite && good < data.size()) {
    if (RetryEINTR([&] { return s->ops_.truncate(s->f_, static_cast<int64_t>(good)); }) != 0)
      s->broken_ = true;
  }
  data.clear();
  data.shrink_to_fit();
  struct stat st;
  s->size_ = ::fstat(s->f_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  s->compactedSize_ = s->size_;

  std::lock_guard lk(s->mu_);
  Spool::publishOnExit pub{s.get()};
  // A large file is compacted before the first append of this opening, so a
  // node whose spool is near its cap can still write its epoch records; a
  // failure only leaves the file as it is. A damaged file is rewritten from
  // memory; until that succeeds the file is broken: the next append
  // rewrites it first, and a crash before then replays the same file.
  if (rewrite) {
    if (Error ce = s->compactLocked()) {
      s->broken_ = true;
      s->log_.Error("node: cannot rewrite the damaged usage spool; the next write tries again",
                    {{"err", ce}});
    }
  } else if (s->size_ > kCompactFloor) {
    if (Error ce = s->compactLocked()) {
      s->log_.Warn("node: usage spool compaction at opening failed; the file stays as it was",
                   {{"err", ce}});
    }
  }
  s->deferOpen_ = true;
  if (Error e = s->finishOpenLocked()) {
    // No later write can seal into an epoch whose numbers are used up.
    if (Is(e, ErrSeqExhausted)) {
      ::close(s->f_);
      s->f_ = -1;
      return e;
    }
    // A full or failing disk must not keep the node from serving: the rows
    // stay pending in memory (and in the file as they were) until a write
    // succeeds; the heartbeat reports the error meanwhile.
    s->log_.Error("node: the usage spool cannot be written; serving with the previous run's "
                  "usage held in memory until it can",
                  {{"err", e}, {"pending_rows", int64_t(s->pending_.size())}});
  }
  return s;
}

Error Spool::Settle() {
  std::lock_guard lk(mu_);
  publishOnExit pub{this};
  return finishOpenLocked();
}

Error Spool::finishOpenLocked() {
  if (!deferOpen_) return {};
  if (closed_) return ErrSpoolClosed;
  if (!pending_.empty()) {
    spoolEpoch* ep = lastNamed_;
    if (ep == nullptr) {
      ep = newEpochLocked();
      if (Error e = appendLocked("epoch", ep->id, 0, 1, nowMS(), 0, 0, nullptr)) {
        removeEpochLocked(ep);
        return e;
      }
      lastNamed_ = ep;
    }
    auto [n, err] = sealLocked(ep, -1);
    if (err) {
      Error e = Wrap(err, "node: seal usage left by the previous process");
      lastErr_ = e.Message();
      return e;
    }
  }
  spoolEpoch* cur = newEpochLocked();
  if (Error e = appendLocked("epoch", cur->id, 0, 1, nowMS(), 0, 0, nullptr)) {
    removeEpochLocked(cur);
    return e;
  }
  current_ = cur;
  lastNamed_ = nullptr;
  deferOpen_ = false;
  return {};
}

// ---- Operations ------------------------------------------------------------

Error Spool::Add(const std::vector<records::UsageDay>& in, Time at) {
  std::lock_guard lk(mu_);
  publishOnExit pub{this};
  // Nothing of this run goes into the file before the previous run's rows
  // are sealed: the caller keeps these rows meanwhile.
  QV_RETURN_IF_ERROR(finishOpenLocked());
  std::vector<UsageRow> rows;
  for (const records::UsageDay& d : in) {
    if (d.UserID <= 0 || d.Day.empty() || d.BytesIn < 0 || d.BytesOut < 0 || d.Requests < 0)
      continue;
    if (d.BytesIn == 0 && d.BytesOut == 0 && d.Requests == 0) continue;
    rows.push_back(UsageRow{d.UserID, d.Day, d.BytesIn, d.BytesOut, d.Requests});
  }
  if (rows.empty()) return {};
  int64_t ms = UnixMilli(at);
  QV_RETURN_IF_ERROR(appendLocked("add", "", 0, 0, ms, 0, 0, &rows));
  addPendingLocked(rows, ms, ms);
  return {};
}

std::pair<int, Error> Spool::Seal(int budget) {
  std::lock_guard lk(mu_);
  publishOnExit pub{this};
  // Until the opening's own records are written there is no epoch to seal
  // into; the error is reported through Err, not at every tick.
  if (finishOpenLocked()) return {0, {}};
  if (current_ == nullptr || pending_.empty()) return {0, {}};
  int limit = -1;
  if (budget >= 1) {
    int unacked = 0;
    for (const auto& ep : epochs_)
      for (const spoolSeal& s : ep->seals) unacked += s.ackedAt == 0;
    limit = budget - unacked;
    if (limit < 1) return {0, {}};
  }
  return sealLocked(current_, limit);
}

UsageBatch Spool::NextBatch() {
  std::lock_guard lk(mu_);
  static const std::string kGone = "batches no longer retained on the node";
  for (const auto& ep : epochs_) {
    const spoolSeal* first = nullptr;
    for (const spoolSeal& s : ep->seals) {
      if (s.seq > ep->acked) {
        first = &s;
        break;
      }
    }
    if (first != nullptr) {
      if (ep->acked + 1 < first->seq) return clusterproto::UsageSkip{ep->id, first->seq - 1, kGone};
      clusterproto::UsageReport r;
      r.Epoch = ep->id;
      r.Seq = first->seq;
      r.From = FromUnixMilli(first->from);
      r.To = FromUnixMilli(first->to);
      r.Rows = first->rows;
      return r;
    }
    if (ep->acked + 1 < ep->nextSeq) return clusterproto::UsageSkip{ep->id, ep->nextSeq - 1, kGone};
  }
  return std::monostate{};
}

void Spool::anomalousAckLocked(spoolEpoch* ep, uint64_t applied) {
  anomalyErr_ = fmt::format(
      "usage spool: the control server acknowledged seq {} of the current epoch, which only "
      "reached {}; another copy of this node (VM snapshot revert or clone?) used the same epoch. "
      "Usage moved to a new epoch.",
      applied, ep->nextSeq - 1);
  anomalyAt_ = clock_->Now();
  log_.Error("node: impossible usage acknowledgement for the current epoch; another copy of this "
             "node used it",
             {{"epoch", ep->id}, {"applied", applied}, {"next_seq", ep->nextSeq}});
  spoolEpoch* fresh = newEpochLocked();
  current_ = fresh;
  if (Error e = appendLocked("epoch", fresh->id, 0, 1, nowMS(), 0, 0, nullptr)) {
    current_ = ep;
    removeEpochLocked(fresh);
    ep->nextSeq = applied + 1;
    log_.Error("node: cannot start a new usage epoch; continuing the current one", {{"err", e}});
  }
}

Error Spool::Ack(const std::string& epoch, uint64_t applied) {
  std::lock_guard lk(mu_);
  publishOnExit pub{this};
  QV_RETURN_IF_ERROR(finishOpenLocked());
  auto it = byEpoch_.find(epoch);
  if (it == byEpoch_.end()) return {};
  spoolEpoch* ep = it->second;
  if (applied == ep->acked) {
    bool agree = std::all_of(ep->seals.begin(), ep->seals.end(), [&](const spoolSeal& s) {
      return s.seq <= applied ? s.ackedAt != 0 : s.ackedAt == 0;
    });
    if (agree) return {};
  }
  if (ep == current_ && applied >= ep->nextSeq) anomalousAckLocked(ep, applied);
  int64_t at = nowMS();
  QV_RETURN_IF_ERROR(appendLocked("ack", ep->id, applied, 0, at, 0, 0, nullptr));
  ackLocked(ep, applied, at);
  return {};
}

std::pair<int64_t, int64_t> Spool::Unreported(int64_t user, std::string_view month,
                                              const std::map<std::string, uint64_t>* as_of) {
  std::lock_guard ulk(umu_);
  auto it = users_.find(user);
  if (it == users_.end()) return {0, 0};
  int64_t in = 0, out = 0;
  for (const sealRef& r : it->second.seals) {
    if (r.month != month) continue;
    uint64_t upto = 0;
    if (as_of != nullptr) {
      auto a = as_of->find(r.epoch);
      if (a != as_of->end()) upto = a->second;
    }
    if (r.seq > upto) {
      in += r.in;
      out += r.out;
    }
  }
  auto m = it->second.pending.find(std::string(month));
  if (m != it->second.pending.end()) {
    in += m->second.first;
    out += m->second.second;
  }
  return {in, out};
}

std::vector<clusterproto::SpoolEpoch> Spool::Epochs() {
  std::lock_guard lk(pubMu_);
  return pub_.epochs;
}

int Spool::Unacked() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& ep : epochs_)
    for (const spoolSeal& s : ep->seals) n += s.ackedAt == 0;
  return n;
}

int Spool::PendingRows() {
  std::lock_guard lk(mu_);
  return static_cast<int>(pending_.size());
}

std::string Spool::CurrentEpoch() {
  std::lock_guard lk(mu_);
  return current_ != nullptr ? current_->id : std::string();
}

// ---- Compaction ------------------------------------------------------------

Error Spool::Compact() {
  std::lock_guard lk(mu_);
  publishOnExit pub{this};
  Error e = compactLocked();
  // A compaction may have made the room that the opening's records lacked.
  if (deferOpen_) (void)finishOpenLocked();
  return e;
}

void Spool::reopenLocked() {
  f_ = RetryEINTR([&] { return ops_.open(path_.c_str(), kAppendFlags, 0600); });
}

Error Spool::compactLocked() {
  if (closed_) return ErrSpoolClosed;
  int64_t cutoff = UnixMilli(clock_->Now() - retention_);
  {
    std::lock_guard ulk(umu_);
    for (auto& ep : epochs_) {
      std::erase_if(ep->seals, [&](const spoolSeal& s) {
        if (s.ackedAt == 0 || s.ackedAt >= cutoff) return false;
        dropSealRefs(ep.get(), s);
        return true;
      });
    }
  }
  if (current_ != nullptr) {
    std::erase_if(epochs_, [&](const std::unique_ptr<spoolEpoch>& ep) {
      bool drop = ep.get() != current_ && ep->seals.empty() && ep->acked + 1 >= ep->nextSeq;
      if (drop) byEpoch_.erase(ep->id);
      return drop;
    });
  }

  int64_t now = nowMS();
  std::string out;
  out.reserve(static_cast<size_t>(std::min(size_, kSpoolMaxBytes)) + 4096);
  Error enc;
  auto put = [&](std::string_view kind, const std::string& epoch, uint64_t seq, uint64_t next,
                 int64_t at, int64_t from, int64_t to, const std::vector<UsageRow>* rows) {
    if (!enc) enc = appendSpoolLine(out, kind, epoch, seq, next, at, from, to, rows);
  };
  spoolEpoch* tail = current_ != nullptr ? current_ : lastNamed_;
  auto writeEpoch = [&](const spoolEpoch& ep) {
    put("epoch", ep.id, 0, ep.nextSeq, now, 0, 0, nullptr);
    uint64_t last = 0;
    for (const spoolSeal& s : ep.seals) {
      if (s.ackedAt == 0) continue;
      put("seal", ep.id, s.seq, 0, s.ackedAt, s.from, s.to, &s.rows);
      put("ack", ep.id, s.seq, 0, s.ackedAt, 0, 0, nullptr);
      last = s.seq;
    }
    if (ep.acked > last) put("ack", ep.id, ep.acked, 0, now, 0, 0, nullptr);
    for (const spoolSeal& s : ep.seals)
      if (s.ackedAt == 0) put("seal", ep.id, s.seq, 0, now, s.from, s.to, &s.rows);
  };
  for (const auto& ep : epochs_)
    if (ep.get() != tail) writeEpoch(*ep);
  if (tail != nullptr) writeEpoch(*tail);
  if (!pending_.empty()) {
    std::vector<UsageRow> rows;
    rows.reserve(pending_.size());
    for (const auto& [_, r] : pending_) rows.push_back(r);
    put("add", "", 0, 0, pendingTo_, pendingFrom_, 0, &rows);
  }
  if (enc) return enc;

  int64_t len = static_cast<int64_t>(out.size());
  if (len > kSpoolMaxBytes) {
    Error e = Error::WithCauses(
        fmt::format("{}: {} MiB of unacknowledged usage", ErrSpoolFull.Message(), len >> 20),
        {ErrSpoolFull});
    lastErr_ = e.Message();
    return e;
  }
  std::string tmp = path_ + ".tmp";
  if (Error we = writeSynced(tmp, out, 0600, ops_.sync, ops_.open)) {
    ::unlink(tmp.c_str());
    Error e = Wrap(we, "node: compact usage spool");
    lastErr_ = e.Message();
    return e;
  }
  if (f_ >= 0) {
    ::close(f_);
    f_ = -1;
  }
  if (ops_.rename(tmp.c_str(), path_.c_str()) != 0) {
    Error re = Errorf("rename {} {}: {}", tmp, path_, std::strerror(errno));
    ::unlink(tmp.c_str());
    reopenLocked();
    Error e = Wrap(re, "node: compact usage spool");
    lastErr_ = e.Message();
    return e;
  }
  syncDir(std::filesystem::path(path_).parent_path().string());
  reopenLocked();
  if (f_ < 0) {
    broken_ = true;
    Error e = Wrap(spoolOSErr("open", path_, errno), "node: reopen usage spool");
    lastErr_ = e.Message();
    return e;
  }
  size_ = compactedSize_ = len;
  broken_ = false;
  return {};
}

std::string Spool::DebugDump() {
  std::lock_guard lk(mu_);
  std::lock_guard ulk(umu_);
  std::string s;
  for (const auto& ep : epochs_) {
    s += fmt::format("epoch {} next={} acked={}{}\n", ep->id, ep->nextSeq, ep->acked,
                     ep.get() == current_ ? " current" : "");
    for (const spoolSeal& seal : ep->seals) {
      s += fmt::format("  seal {} from={} to={} ackedAt={} users={}\n", seal.seq, seal.from,
                       seal.to, seal.ackedAt, fmt::join(seal.users, ","));
      for (const UsageRow& r : seal.rows)
        s += fmt::format("    {} {} {} {} {}\n", r.UserID, r.Day, r.BytesIn, r.BytesOut, r.Requests);
    }
  }
  s += fmt::format("pending from={} to={}\n", pendingFrom_, pendingTo_);
  for (const auto& [k, r] : pending_)
    s += fmt::format("  {} {} {} {} {}\n", r.UserID, r.Day, r.BytesIn, r.BytesOut, r.Requests);
  std::map<int64_t, const userUsage*> sorted;
  for (const auto& [u, uu] : users_) sorted[u] = &uu;
  for (const auto& [u, uu] : sorted) {
    std::vector<std::string> refs;
    for (const sealRef& r : uu->seals)
      refs.push_back(fmt::format("{}/{}/{}/{}/{}", r.epoch, r.seq, r.month, r.in, r.out));
    std::sort(refs.begin(), refs.end());
    s += fmt::format("user {} refs=[{}]", u, fmt::join(refs, " "));
    for (const auto& [m, v] : uu->pending) s += fmt::format(" {}={}/{}", m, v.first, v.second);
    s += "\n";
  }
  return s;
}

}  // namespace qv::node
