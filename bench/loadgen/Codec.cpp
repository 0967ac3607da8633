/*
 * Turns a target into its protocol; resp3 has no effect on Ours.
 */
#include "Codec.h"

#include "ChatCodec.h"
#include "RespCodec.h"

std::unique_ptr<Codec> MakeCodec(Target target, bool resp3) {
  if (target == Target::Ours) return std::make_unique<ChatCodec>();
  return std::make_unique<RespCodec>(resp3);
}
