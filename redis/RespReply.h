#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One reply of the Redis protocol (RESP2), owning what it holds: a status
// line, an error, an integer, a bulk string, nil (a nil bulk string and a
// nil array alike) or an array of replies.
class TRespReply {
 public:
  enum class TType { Status, Error, Integer, Bulk, Nil, Array };

  // Nil.
  TRespReply() = default;
  static TRespReply Status(std::string text) { return {TType::Status, std::move(text)}; }
  static TRespReply Error(std::string text) { return {TType::Error, std::move(text)}; }
  static TRespReply Bulk(std::string bytes) { return {TType::Bulk, std::move(bytes)}; }
  static TRespReply Integer(long long value);
  static TRespReply Nil() { return {}; }
  static TRespReply Array(std::vector<TRespReply> elements);

  TType Type() const { return type_; }
  bool IsError() const { return type_ == TType::Error; }
  bool IsNil() const { return type_ == TType::Nil; }
  // A status's or an error's text, a bulk string's bytes; empty otherwise.
  const std::string& Text() const { return text_; }
  // An integer's value; 0 otherwise.
  long long Number() const { return number_; }
  // An array's elements; none otherwise.
  const std::vector<TRespReply>& Elements() const { return elements_; }

  // Room for count elements, so that appending them moves none.
  void Reserve(std::size_t count) { elements_.reserve(count); }
  // Adds an element to an array; returns where it now lives.
  TRespReply& Append(TRespReply element);

  // A short form for test output and logs: +OK, -ERR x, :5, "bytes", nil, [..].
  std::string Describe() const;

  bool operator==(const TRespReply&) const = default;

 private:
  TRespReply(TType type, std::string text) : type_(type), text_(std::move(text)) {}

  TType type_ = TType::Nil;
  std::string text_;
  long long number_ = 0;
  std::vector<TRespReply> elements_;
};
