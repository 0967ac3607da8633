/*
 * Builds integer and array replies by filling in a default nil one, and renders a reply as text,
 * recursing through nested arrays.
 */
#include "redis/RespReply.h"

TRespReply TRespReply::Integer(long long value) {
  TRespReply reply;
  reply.type_ = TType::Integer;
  reply.number_ = value;
  return reply;
}

TRespReply TRespReply::Array(std::vector<TRespReply> elements) {
  TRespReply reply;
  reply.type_ = TType::Array;
  reply.elements_ = std::move(elements);
  return reply;
}

// The reference holds until a later append outgrows the reserved capacity. type_ is left alone, so
// a nil reply stays nil.
TRespReply& TRespReply::Append(TRespReply element) { return elements_.emplace_back(std::move(element)); }

std::string TRespReply::Describe() const {
  std::string text;
  switch (type_) {
    case TType::Status:
      return text.append("+").append(text_);
    case TType::Error:
      return text.append("-").append(text_);
    case TType::Integer:
      return text.append(":").append(std::to_string(number_));
    case TType::Bulk:
      return text.append("\"").append(text_).append("\"");
    case TType::Nil:
      return "nil";
    case TType::Array:
      text.push_back('[');
      for (const TRespReply& element : elements_) {
        // Size 1 is the bracket alone, so the first element gets no separator: 1 and 2 give [:1,
        // :2].
        if (text.size() > 1) text.append(", ");
        text.append(element.Describe());
      }
      text.push_back(']');
      return text;
  }
  return "?";
}
