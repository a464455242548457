/*
 * Carries out each share-store operation as one SQL statement through db_, with times kept as
 * whole Unix seconds that come from the caller, not the database's clock. Withdrawing a share only
 * sets a flag: Get no longer finds the row, but Owner still names its host until it expires, and
 * Put can revive it. Lookups and single-share writes return wrapped errors, while the two bulk
 * sweeps report a failure as 0 rows.
 */
#include "service/sql_share_store.h"

#include "types/signaling_message.h"

namespace ottersend::service {
namespace {

int64_t Unix(Time t) { return t.UnixSeconds(); }

}  // namespace

// NULL reads as 0; text that doesn't start with a number makes std::stoll throw, so use this on
// integer columns only.
int64_t SqlDb::Rows::Int(size_t row, size_t col) const {
  const auto& v = Values[row][col];
  return v ? std::stoll(*v) : 0;
}

Result<std::optional<Share>> SqlShareStore::Get(const std::string& id, Time now) {
  auto r = db_->Exec(
      "SELECT host_id, metadata, address, polled_unix FROM shares "
      "WHERE id = $1 AND expires_unix >= $2 AND NOT withdrawn",
      {id, Unix(now)});
  if (!r) return wrap("read share", r.error());
  if (r->size() == 0) return std::optional<Share>();
  auto meta = types::DecodeMetaData(r->Text(0, 1));
  // Metadata that can't be decoded counts as no share, not as an error.
  if (!meta || meta->TimeOutUTC < now) return std::optional<Share>();
  return std::optional<Share>(Share{id, r->Text(0, 0), *meta, r->Text(0, 2), Time::FromUnix(r->Int(0, 3), 0)});
}

Result<std::optional<std::string>> SqlShareStore::Owner(const std::string& id, Time now) {
  auto r = db_->Exec("SELECT host_id FROM shares WHERE id = $1 AND expires_unix >= $2", {id, Unix(now)});
  if (!r) return wrap("read share", r.error());
  if (r->size() == 0) return std::optional<std::string>();
  return std::optional<std::string>(r->Text(0, 0));
}

Result<bool> SqlShareStore::Put(const Share& share, Time now) {
  // The final WHERE guards a taken ID: another host's row expiring at 100 is left alone at now =
  // 100 (Changed is 0, so the result is false) and taken over at 101. $5 is also the poll time, so
  // registering counts as a first poll.
  auto r = db_->Exec(
      "INSERT INTO shares (id, host_id, metadata, expires_unix, withdrawn, address, polled_unix) "
      "VALUES ($1, $2, $3, $4, FALSE, $6, $5) "
      "ON CONFLICT (id) DO UPDATE SET host_id = $2, metadata = $3, expires_unix = $4, withdrawn = FALSE, "
      "address = $6, polled_unix = $5 "
      "WHERE shares.host_id = $2 OR shares.expires_unix < $5",
      {share.ID, share.HostID, types::Encode(share.Meta), Unix(share.Meta.TimeOutUTC), Unix(now), share.Address});
  if (!r) return wrap("store share", r.error());
  return r->Changed > 0;
}

Status SqlShareStore::Remove(const std::string& id) {
  auto r = db_->Exec("UPDATE shares SET withdrawn = TRUE WHERE id = $1", {id});
  if (!r) return wrap("remove share", r.error());
  return Ok();
}

int SqlShareStore::RemoveExpired(Time now) {
  auto r = db_->Exec("DELETE FROM shares WHERE expires_unix < $1", {Unix(now)});
  return r ? static_cast<int>(r->Changed) : 0;
}

Status SqlShareStore::Polled(const std::string& id, Time now) {
  // A withdrawn share stays withdrawn here, and an unknown ID is still Ok.
  auto r = db_->Exec("UPDATE shares SET polled_unix = $2 WHERE id = $1", {id, Unix(now)});
  if (!r) return wrap("record poll", r.error());
  return Ok();
}

int SqlShareStore::WithdrawUnpolled(Time polledBefore) {
  // Skipping rows already withdrawn keeps the count to newly withdrawn shares.
  auto r = db_->Exec("UPDATE shares SET withdrawn = TRUE WHERE NOT withdrawn AND polled_unix < $1",
                     {Unix(polledBefore)});
  return r ? static_cast<int>(r->Changed) : 0;
}

Result<ShareStore::LiveCounts> SqlShareStore::CountLive(const std::string& hostDigest, const std::string& address,
                                                        Time polledSince) {
  auto r = db_->Exec(
      "SELECT COUNT(*), COUNT(*) FILTER (WHERE host_id = $1), COUNT(*) FILTER (WHERE address = $2) "
      "FROM shares WHERE NOT withdrawn AND polled_unix >= $3",
      {hostDigest, address, Unix(polledSince)});
  if (!r) return wrap("count shares", r.error());
  if (r->size() == 0) return Error("count shares: no result");
  return LiveCounts{r->Int(0, 0), r->Int(0, 1), r->Int(0, 2)};
}

}  // namespace ottersend::service
