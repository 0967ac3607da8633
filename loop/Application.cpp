/*
 * Ties a program's event loop to the reporting of its failures. The constructor makes
 * HandleException the loop's failure sink, so an exception from a handler arrives there, is
 * reduced to text by MessageOf and goes to the reporter, which is the log until another is set.
 */
#include "loop/Application.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/Log.h"

namespace {

std::string BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Rethrowing gives access to the object behind the pointer; typeid on the reference then names the
// thrown type, not std::exception.
std::string ClassNameOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(e).name();
    // The demangled text was allocated with malloc; after a failure the pointer is null, which
    // free accepts.
    std::free(demangled);
    return name;
  } catch (...) {
    return "unknown exception";
  }
}

// Through the log, whose share per kind of event keeps a failure that
// repeats for every client from flooding standard error.
void ReportToLog(const std::string& caption, const std::string& text) {
  Log::Write(Log::Level::Error, "failure", caption + ": " + text);
}

}  // namespace

TApplication::TApplication(std::string_view programPath)
    : title_(TitleFromPath(programPath)),
      loop_(std::make_unique<EventLoop>()),
      reporter_(&ReportToLog) {
  loop_->SetFailureSink([this](std::exception_ptr failure) { HandleException(failure); });
}

void TApplication::HandleException(std::exception_ptr failure) {
  reporter_(title_, WithPeriod(MessageOf(failure)));
}

// "/opt/MyServer.bin" gives "Myserver"; a name without a period is kept whole, since substr takes
// npos as the rest.
std::string TApplication::TitleFromPath(std::string_view programPath) {
  std::string title = BaseName(programPath);
  title = title.substr(0, title.find('.'));
  for (std::size_t i = 1; i < title.size(); ++i) {
    const char c = title[i];
    if (c >= 'A' && c <= 'Z') title[i] = static_cast<char>(c - 'A' + 'a');
  }
  return title;
}

std::string TApplication::WithPeriod(std::string message) {
  // Compared as unsigned, so that a non-ASCII byte lies above the period. "Lost" gains one;
  // "Lost!" and an empty message do not.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

std::string TApplication::MessageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure";
  }
}

std::string TApplication::ApplicationErrorText(std::exception_ptr failure, std::string_view programPath) {
  std::string message = MessageOf(failure);
  // Stricter than WithPeriod: "Lost!" becomes "Lost!." and an empty message a lone period.
  if (message.empty() || message.back() != '.') message += '.';
  return "Exception " + ClassNameOf(failure) + " in module " + BaseName(programPath) + ". " + message;
}
