// Install and reinstall jobs of edge servers and their numbered log lines.
// Log numbering reads and advances the job's counters inside one write
// transaction, so overlapping appends to one job stay gap-free and unique.
#include "internal/server/store/cluster_internal.h"
#include "internal/server/store/store_cluster.h"
#include "internal/server/store/store_internal.h"

namespace qv::store {

namespace {

// Both limits count bytes; truncateUTF8 may cut a little earlier to keep a character whole.
constexpr size_t kMaxJobError = 1024;
constexpr size_t kMaxLogLine = 4096;
// Used as the job's error and as its last log line, and its length is added to log_bytes, so a new
// wording changes that count too.
constexpr std::string_view kRestartLine = "Interrupted by a control server restart; run Reinstall.";

// The order must match the Scan in queryJobs, which reads the columns by position.
constexpr std::string_view kJobColumns =
    "id, server_id, kind, status, step, error, last_seq, log_bytes, created_at, started_at, "
    "finished_at";

bool validJobStatus(std::string_view s) {
  return s == "queued" || s == "running" || s == "succeeded" || s == "failed";
}

// Shared reader for the queries that select kJobColumns. A failed scan drops the rows read so far
// and returns the error.
Result<std::vector<ServerJob>> queryJobs(const Context& ctx, Queryer& q, std::string_view sql,
                                         Args args) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<ServerJob> out;
  while (rows->Next()) {
    ServerJob j;
    QV_RETURN_IF_ERROR(
        mapErr(rows->Scan(&j.ID, &j.ServerID, &j.Kind, &j.Status, &j.Step, &j.Error, &j.LastSeq,
                          &j.LogBytes, &j.CreatedAt, &j.StartedAt, &j.FinishedAt)));
    out.push_back(std::move(j));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

}  // namespace

// Fills in defaults and rounds times in the caller's job, so that after success j equals what
// GetServerJob reads back. The changes to j stay even when a check or the insert fails.
Error ClusterQueries::CreateServerJob(const Context& ctx, ServerJob& j) {
  if (j.ID.empty()) {
    QV_ASSIGN_OR_RETURN(j.ID, newID("job_"));
  }
  if (j.Kind.empty()) j.Kind = "install";
  if (j.Kind != "install" && j.Kind != "reinstall") {
    return Errorf("store: invalid job kind {}", quoteText(j.Kind));
  }
  if (j.Status.empty()) j.Status = "queued";
  if (!validJobStatus(j.Status)) return Errorf("store: invalid job status {}", quoteText(j.Status));
  if (j.Step.empty()) j.Step = "queued";
  j.CreatedAt = isZero(j.CreatedAt) ? nowUTC() : truncate(j.CreatedAt);
  j.StartedAt = truncate(j.StartedAt);
  j.FinishedAt = truncate(j.FinishedAt);
  j.Error = truncateUTF8(j.Error, kMaxJobError);
  // Counters start at zero whatever the caller passed, since only the log writers may advance
  // them.
  j.LastSeq = 0;
  j.LogBytes = 0;
  auto r =
      writer().Exec(ctx,
                    "INSERT INTO server_jobs (id, server_id, kind, status, step, error, "
                    "last_seq, log_bytes, created_at, started_at, finished_at) VALUES (?, ?, "
                    "?, ?, ?, ?, 0, 0, ?, ?, ?)",
                    {j.ID, j.ServerID, j.Kind, j.Status, j.Step, j.Error, unixSeconds(j.CreatedAt),
                     unixOrNull(j.StartedAt), unixOrNull(j.FinishedAt)});
  return r.ok() ? Error() : mapErr(r.error());
}

Result<ServerJob> ClusterQueries::GetServerJob(const Context& ctx, std::string_view id) {
  QV_ASSIGN_OR_RETURN(
      std::vector<ServerJob> list,
      queryJobs(ctx, writer(), fmt::format("SELECT {} FROM server_jobs WHERE id = ?", kJobColumns),
                {id}));
  // A query without rows is not an SQL error, so the empty list is turned into ErrNotFound here.
  if (list.empty()) return ErrNotFound;
  return std::move(list.front());
}

// Newest first. Jobs created in the same second tie on created_at, and rowid then puts the later
// insert in front; LatestServerJob relies on this by taking the first of a list limited to one.
Result<std::vector<ServerJob>> ClusterQueries::ListServerJobs(const Context& ctx,
                                                              std::string_view server_id,
                                                              int64_t limit) {
  return queryJobs(ctx, writer(),
                   fmt::format("SELECT {} FROM server_jobs WHERE server_id = ? ORDER BY "
                               "created_at DESC, rowid DESC LIMIT ?",
                               kJobColumns),
                   {server_id, sqlLimit(limit)});
}

Result<ServerJob> ClusterQueries::LatestServerJob(const Context& ctx, std::string_view server_id) {
  QV_ASSIGN_OR_RETURN(std::vector<ServerJob> list, ListServerJobs(ctx, server_id, 1));
  if (list.empty()) return ErrNotFound;
  return std::move(list.front());
}

Result<int64_t> ClusterQueries::CountQueuedJobs(const Context& ctx) {
  int64_t n = 0;
  QV_RETURN_IF_ERROR(mapErr(
      writer().QueryRow(ctx, "SELECT COUNT(*) FROM server_jobs WHERE status = 'queued'").Scan(&n)));
  return n;
}

// Changes the status of a queued or running job. An empty step and zero times keep the stored
// values, but error is always overwritten, so passing an empty text clears an earlier message. A
// finished job gives ErrStaleUpdate, an unknown one the error of GetServerJob.
Error ClusterQueries::UpdateServerJob(const Context& ctx, std::string_view id,
                                      std::string_view status, std::string_view step,
                                      std::string_view error_text, Time started, Time finished) {
  if (!validJobStatus(status)) return Errorf("store: invalid job status {}", quoteText(status));
  std::string err_text = truncateUTF8(error_text, kMaxJobError);
  // Only an active job changes, so a job that key promotion or the restart
  // clean-up already finished is never reopened.
  auto r = writer().Exec(ctx,
                         "UPDATE server_jobs SET status = ?, step = CASE WHEN ? = '' THEN step "
                         "ELSE ? END, error = ?, started_at = COALESCE(?, started_at), "
                         "finished_at = COALESCE(?, finished_at) WHERE id = ? AND status IN "
                         "('queued', 'running')",
                         {status, step, step, err_text, unixOrNull(truncate(started)),
                          unixOrNull(truncate(finished)), id});
  if (!r.ok()) return mapErr(r.error());
  if (r->RowsAffected > 0) return {};
  // Runs only when nothing was updated, to tell a missing job from one that has already finished.
  auto j = GetServerJob(ctx, id);
  if (!j.ok()) return j.error();
  return ErrStaleUpdate;
}

// Numbers and stores a batch of lines. On success the caller's lines are replaced by the stored
// ones, with their Seq, time and shortened text. The job's status is not checked, so a finished
// job can still gain lines. An empty batch succeeds without looking the job up.
Error ClusterQueries::AppendJobLog(const Context& ctx, std::string_view job_id,
                                   std::vector<JobLogLine>& lines) {
  if (lines.empty()) return {};
  // Taken once, so the lines of a batch that carry no time of their own all share one.
  const Time at = nowUTC();
  // Every source is checked before the transaction opens, so one bad line refuses the batch before
  // any of it is written.
  for (JobLogLine& l : lines) {
    if (l.Source.empty()) l.Source = "cp";
    if (l.Source != "cp" && l.Source != "remote") {
      return Errorf("store: invalid log source {}", quoteText(l.Source));
    }
  }
  std::vector<JobLogLine> stored;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    // Starts empty on each run of the lambda, so a repeated run could not return lines twice.
    stored.clear();
    int64_t last_seq = 0, log_bytes = 0;
    QV_RETURN_IF_ERROR(mapErr(
        tx.QueryRow(ctx, "SELECT last_seq, log_bytes FROM server_jobs WHERE id = ?", {job_id})
            .Scan(&last_seq, &log_bytes)));
    auto st = tx.Prepare(
        "INSERT INTO server_job_logs (job_id, seq, at, source, line) VALUES (?, ?, ?, ?, ?)");
    if (!st.ok()) return mapErr(st.error());
    for (const JobLogLine& in : lines) {
      JobLogLine l;
      // Raised before use, so last_seq is the number of the last stored line. With last_seq 4,
      // three lines get 5, 6 and 7, and 7 is written back below.
      l.Seq = ++last_seq;
      l.At = isZero(in.At) ? at : truncate(in.At);
      l.Source = in.Source;
      l.Line = truncateUTF8(in.Line, kMaxLogLine);
      auto r = st->Exec(ctx, {job_id, l.Seq, unixSeconds(l.At), l.Source, l.Line});
      if (!r.ok()) return mapErr(r.error());
      // Counts the shortened text, so log_bytes is the size of what is stored and not of what was
      // sent.
      log_bytes += int64_t(l.Line.size());
      stored.push_back(std::move(l));
    }
    // Must stay in the same transaction as the inserts: if the counter fell behind the lines, the
    // next append would hand out numbers already in use.
    return requireOne(tx.Exec(ctx,
                              "UPDATE server_jobs SET last_seq = ?, log_bytes = ? WHERE id = ?",
                              {last_seq, log_bytes, job_id}));
  });
  if (err) return err;
  // Done only once the transaction has succeeded, so a failed append never hands the caller
  // numbers that were not stored.
  lines = std::move(stored);
  return {};
}

// Pages through a log: after_seq is exclusive, so a reader passes the last Seq it has seen, or 0
// to start. An unknown job gives an empty list, not an error.
Result<std::vector<JobLogLine>> ClusterQueries::JobLog(const Context& ctx, std::string_view job_id,
                                                       int64_t after_seq, int64_t limit) {
  auto rows = writer().Query(ctx,
                             "SELECT seq, at, source, line FROM server_job_logs WHERE job_id = ? "
                             "AND seq > ? ORDER BY seq LIMIT ?",
                             {job_id, after_seq, sqlLimit(limit)});
  if (!rows.ok()) return mapErr(rows.error());
  std::vector<JobLogLine> out;
  while (rows->Next()) {
    JobLogLine l;
    QV_RETURN_IF_ERROR(mapErr(rows->Scan(&l.Seq, &l.At, &l.Source, &l.Line)));
    out.push_back(std::move(l));
  }
  if (rows->Err()) return mapErr(rows->Err());
  return out;
}

// Closes every queued or running job as failed and returns how many there were. It cannot tell a
// live job from an abandoned one, so it has to run before new work starts.
Result<int64_t> ClusterQueries::FailInterruptedJobs(const Context& ctx, Time at) {
  const int64_t at_s = unixSeconds(truncate(isZero(at) ? now() : at));
  int64_t failed = 0;
  Error err = inTx(ctx, [&](Tx& tx) -> Error {
    failed = 0;
    struct Active {
      std::string id;
      int64_t last_seq = 0;
    };
    // The jobs are collected first and changed afterwards, so the query is not still walking
    // server_jobs while its rows are updated. The inner block ends the life of the cursor.
    std::vector<Active> active;
    {
      auto rows = tx.Query(ctx,
                           "SELECT id, last_seq, log_bytes FROM server_jobs WHERE status IN "
                           "('queued', 'running')");
      if (!rows.ok()) return mapErr(rows.error());
      while (rows->Next()) {
        Active a;
        int64_t bytes = 0;
        QV_RETURN_IF_ERROR(mapErr(rows->Scan(&a.id, &a.last_seq, &bytes)));
        active.push_back(std::move(a));
      }
      if (rows->Err()) return mapErr(rows->Err());
    }
    for (const Active& a : active) {
      auto r = tx.Exec(ctx,
                       "INSERT INTO server_job_logs (job_id, seq, at, source, line) VALUES (?, ?, "
                       "?, 'cp', ?)",
                       {a.id, a.last_seq + 1, at_s, kRestartLine});
      if (!r.ok()) return mapErr(r.error());
      r = tx.Exec(ctx,
                  "UPDATE server_jobs SET status = 'failed', error = ?, finished_at = ?, last_seq "
                  "= last_seq + 1, log_bytes = log_bytes + ? WHERE id = ?",
                  {kRestartLine, at_s, int64_t(kRestartLine.size()), a.id});
      if (!r.ok()) return mapErr(r.error());
      ++failed;
    }
    return {};
  });
  if (err) return err;
  return failed;
}

// Deletes a job only if it is finished, was created before cutoff and is not among the newest keep
// jobs of its server. Active jobs are never deleted but do take up kept places: with 27 jobs and
// keep 20, ranks 21 to 27 are candidates. With keep 0 every finished job older than cutoff goes.
Result<int64_t> ClusterQueries::PruneServerJobs(const Context& ctx, int64_t keep, Time cutoff) {
  if (keep < 0) keep = 0;
  return rowsChanged(writer().Exec(
      ctx,
      "DELETE FROM server_jobs WHERE status IN ('succeeded', 'failed') AND created_at < ? AND id "
      "NOT IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY server_id ORDER BY "
      "created_at DESC, rowid DESC) AS rn FROM server_jobs) WHERE rn <= ?)",
      {unixSeconds(cutoff), keep}));
}

}  // namespace qv::store
