#include "shell/ServerSettings.h"

#include <exception>
#include <string>

#include "shell/_fmMain.h"
#include "tls/TlsContext.h"

namespace {

// What may change while the server runs: at start and at every reload.
void ApplyLiveSettings(TfmMain& form, const ShellOptions& settings, bool windowed) {
  Log::SetLevel(settings.logLevel.value_or(DefaultLogLevel(windowed)));
  form.ServerSocket->SetLimits(settings.limits);
  form.SetWebOrigins(settings.webOrigins);
  form.Service().SetAccounts(settings.accounts, settings.loginFailuresPerMinute);
  if (settings.accounts)
    for (const std::string& warning : settings.accounts->Warnings()) Log::Write(Log::Level::Warn, "accounts", warning);
}

// Builds a new TLS context from the files the fresh settings name, and
// puts it in service only if it loads; otherwise the certificate in force
// stays, and so do the names of its files. Either way a log line tells
// which certificate serves.
void ReloadTls(TfmMain& form, ShellOptions& fresh, const ShellOptions& current) {
  fresh.tls = current.tls;
  if (!current.tls && !fresh.tlsCertFile) return;
  try {
    // The ports in force are the ones that need a certificate until a restart.
    fresh.tls = LoadTlsContext(fresh, current.tlsPort || current.webTlsPort, current.tls.get());
  } catch (const ETlsError& error) {
    const std::string found = fresh.tlsCertFile ? TTlsContext::DescribeCertificateFile(*fresh.tlsCertFile) : "";
    fresh.tls = current.tls;
    fresh.tlsCertFile = current.tlsCertFile;
    fresh.tlsKeyFile = current.tlsKeyFile;
    const std::string serving =
        current.tls ? "subject " + current.tls->Subject() + " stays in service" : "none is in service";
    Log::Write(Log::Level::Error, "reload",
               "TLS certificate not reloaded, " + serving + ": " + error.what() +
                   (found.empty() ? "" : " (the file holds " + found + ")"));
    return;
  }
  form.SetTlsContext(fresh.tls);
  if (fresh.tls)
    Log::Write(Log::Level::Warn, "reload",
               "TLS certificate reloaded: subject " + fresh.tls->Subject() + ", expires " + fresh.tls->Expiry());
}

}  // namespace

Log::Level DefaultLogLevel(bool windowed) { return windowed ? Log::Level::Warn : Log::Level::Info; }

void ApplySettings(TfmMain& form, const ShellOptions& settings, bool windowed) {
  ApplyLiveSettings(form, settings, windowed);
  form.ServerSocket->SetBindAddresses(settings.bindAddresses);
  if (settings.port) form.ServerSocket->SetPort(*settings.port);
  if (settings.webPort) form.SetWebListener(*settings.webPort, settings.webOrigins);
  if (settings.metricsPort) form.SetMetricsListener(*settings.metricsPort, settings.bindAddresses);
  if (settings.tls) form.SetTlsListeners(settings.tlsPort, settings.webTlsPort, settings.tls);
}

void ReloadSettings(TfmMain& form, ShellOptions& current, bool windowed) {
  // Without a config file there may still be an accounts file or a
  // certificate to read.
  if (!current.configFile && !current.accountsFile && !current.tls) {
    Log::Write(Log::Level::Warn, "reload", "SIGHUP: no config file to read again; nothing changed");
    return;
  }
  ShellOptions fresh;
  try {
    fresh = RereadShellOptions(current);
  } catch (const std::exception& error) {
    Log::Write(Log::Level::Error, "reload", std::string("reload failed, the settings in force stay: ") + error.what());
    return;
  }
  // Before the changes are told: a certificate that does not load keeps
  // the names of the files in service.
  ReloadTls(form, fresh, current);
  // Login checks are switched off by a restart only: a config file edited
  // by mistake must not open the chat to everyone.
  const bool accountsKept = current.accounts && !fresh.accountsFile;
  if (accountsKept) {
    fresh.accountsFile = current.accountsFile;
    fresh.accounts = current.accounts;
    Log::Write(Log::Level::Error, "reload",
               "accounts removed from the settings; login checks stay on with the accounts of " +
                   current.accountsFile.value_or("") + " until a restart");
  }
  std::string changed;
  std::string restart;
  const auto before = SettingValues(current);
  const auto after = SettingValues(fresh);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i].second == after[i].second) continue;
    std::string& list = NeedsRestart(before[i].first) ? restart : changed;
    if (!list.empty()) list += ", ";
    const auto shown = [](const std::string& value) { return value.empty() ? std::string("(none)") : value; };
    list.append(before[i].first).append(" ").append(shown(before[i].second)).append(" -> ").append(shown(after[i].second));
  }
  // What only a restart can change keeps its old value, so that the next
  // reload still tells it apart.
  KeepRestartSettings(fresh, current);
  current = std::move(fresh);
  ApplyLiveSettings(form, current, windowed);
  // The file may have changed where its name did not.
  if (current.accounts && !accountsKept) {
    if (!changed.empty()) changed += ", ";
    changed += std::to_string(current.accounts->Size()) + " accounts read";
  }
  std::string line = "reloaded " + current.configFile.value_or("the command line") + ": " +
                     (changed.empty() ? "nothing changed" : changed);
  if (!restart.empty()) line += "; not applied until a restart: " + restart;
  Log::Write(Log::Level::Warn, "reload", line);
}
