#pragma once

// Argon2id hashes of kToolPassword made by Debian's argon2 command (package
// argon2, 0~20171227), kept as text so that no test needs the tool:
//   printf 'pass word' | argon2 debiansaltdefault -id -e
//   printf 'pass word' | argon2 debiansalt8192t1 -id -m 13 -t 1 -e
//   printf 'pass word' | argon2 debiansaltlanes2 -id -m 12 -t 2 -p 2 -e
// Each is below every minimum cost the server prefers.
namespace support {

inline constexpr const char* kToolPassword = "pass word";
// The tool's defaults: 4096 KiB, 3 passes, 1 lane.
inline constexpr const char* kToolDefaultHash =
    "$argon2id$v=19$m=4096,t=3,p=1$ZGViaWFuc2FsdGRlZmF1bHQ$mGHySjhd60q9ZFSJxx86CRoeeBml6NyP+HfOHpWfpSA";
inline constexpr const char* kTool8192x1Hash =
    "$argon2id$v=19$m=8192,t=1,p=1$ZGViaWFuc2FsdDgxOTJ0MQ$VUzX3CUKTVLXjhPute4wVbPyOvCYGAyEupJzSNFsdLc";
inline constexpr const char* kToolTwoLanesHash =
    "$argon2id$v=19$m=4096,t=2,p=2$ZGViaWFuc2FsdGxhbmVzMg$ha3BDgAGh0ATT5sX6byu03c1TqOPCRXSnnkbjM53+Tw";

}  // namespace support
