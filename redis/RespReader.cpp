#include "redis/RespReader.h"

#include <hiredis/read.h>

#include <algorithm>

namespace {

using TBuild = TRespReader::TBuild;

TBuild& BuildOf(const redisReadTask* task) { return *static_cast<TBuild*>(task->privdata); }

// Counts bytes against the reply's limit; false, with the reason, past it.
bool Charge(TBuild& build, std::size_t bytes) {
  if (bytes > build.limit - build.used) {
    build.refusal = "a reply larger than " + std::to_string(build.limit) + " bytes";
    return false;
  }
  build.used += bytes;
  return true;
}

// An element's own size is charged with its array's room; a reply that
// stands alone pays for itself.
std::size_t OwnCost(const redisReadTask* task) { return task->parent ? 0 : sizeof(TRespReply); }

// A reply stands alone on the heap until Take hands it out; an element
// goes into its array, whose room was reserved for all of them, so that
// arrays still being filled (held by hiredis's task stack) never move.
void* Place(const redisReadTask* task, TRespReply reply) {
  if (!task->parent) return std::make_unique<TRespReply>(std::move(reply)).release();
  return &static_cast<TRespReply*>(task->parent->obj)->Append(std::move(reply));
}

void* CreateString(const redisReadTask* task, char* text, std::size_t length) {
  TBuild& build = BuildOf(task);
  // hiredis skips the two bytes after a bulk string unseen; anything but
  // CR LF there means the stream is out of step with the protocol.
  if (task->type == REDIS_REPLY_STRING && (text[length] != '\r' || text[length + 1] != '\n')) {
    build.refusal = "protocol error: a bulk string does not end in CR LF";
    return nullptr;
  }
  if (!Charge(build, OwnCost(task) + length)) return nullptr;
  std::string bytes(text, length);
  switch (task->type) {
    case REDIS_REPLY_STATUS:
      return Place(task, TRespReply::Status(std::move(bytes)));
    case REDIS_REPLY_ERROR:
      return Place(task, TRespReply::Error(std::move(bytes)));
    default:
      return Place(task, TRespReply::Bulk(std::move(bytes)));
  }
}

// The announced count is charged before any element arrives: a count no
// reply within the limit could fill is refused at once, not allocated.
void* CreateArray(const redisReadTask* task, int elements) {
  const auto count = static_cast<std::size_t>(elements);
  TBuild& build = BuildOf(task);
  const std::size_t room = std::min(count, build.limit / sizeof(TRespReply) + 1) * sizeof(TRespReply);
  if (!Charge(build, OwnCost(task) + room)) return nullptr;
  TRespReply array = TRespReply::Array({});
  array.Reserve(count);
  return Place(task, std::move(array));
}

void* CreateInteger(const redisReadTask* task, long long value) {
  if (!Charge(BuildOf(task), OwnCost(task))) return nullptr;
  return Place(task, TRespReply::Integer(value));
}

void* CreateNil(const redisReadTask* task) {
  if (!Charge(BuildOf(task), OwnCost(task))) return nullptr;
  return Place(task, TRespReply::Nil());
}

// hiredis frees only replies that stand alone (one it gives up half-built);
// elements go with their array.
void FreeReply(void* reply) { std::unique_ptr<TRespReply>(static_cast<TRespReply*>(reply)); }

// hiredis's own reply objects would allocate an array's whole element
// vector from the count the server announces, before any element arrives;
// these functions build our replies directly, within the limit.
redisReplyObjectFunctions kReplyFunctions = {CreateString, CreateArray, CreateInteger, CreateNil, FreeReply};

}  // namespace

void TRespReader::TFree::operator()(redisReader* reader) const { redisReaderFree(reader); }

TRespReader::TRespReader(std::size_t limit) : reader_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
  if (!reader_) throw std::bad_alloc();
  build_.limit = limit;
  reader_->privdata = &build_;
}

TRespReader::~TRespReader() = default;

std::size_t TRespReader::Unparsed() const { return reader_->len - reader_->pos; }

void TRespReader::Feed(std::string_view bytes) {
  if (!failure_.empty()) throw ERespError(failure_);
  // Unparsed() never passes the limit: this check comes before every feed.
  if (bytes.size() > build_.limit - Unparsed()) {
    failure_ = "more than " + std::to_string(build_.limit) + " bytes of a reply unparsed";
    throw ERespError(failure_);
  }
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) Fail();
}

std::optional<TRespReply> TRespReader::Take() {
  if (!failure_.empty()) throw ERespError(failure_);
  void* reply = nullptr;
  if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK) Fail();
  if (!reply) return std::nullopt;
  const std::unique_ptr<TRespReply> owned(static_cast<TRespReply*>(reply));
  build_.used = 0;
  return std::move(*owned);
}

void TRespReader::Fail() {
  failure_ = build_.refusal.empty() ? "protocol error: " + std::string(reader_->errstr) : build_.refusal;
  throw ERespError(failure_);
}
