/*
 * Gives each refusal its fixed wording; a value outside the enumeration yields "refused".
 */
#include "io/SocketCounters.h"

const char* RefusalName(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::MaxClients:
      return "max clients";
    case TRefusal::AddressShare:
      return "address share";
    case TRefusal::Rate:
      return "rate";
  }
  return "refused";
}
