#include "system/ending_signals.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "system/dates.h"
#include "system/new_files.h"

namespace ending_signals {

namespace {

struct Named {
  int signal;
  const char* name;
};

// The ending signals this system defines; crashes (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS), which
// may leave a core, and SIGKILL leave the new file to the next run's sweep.
constexpr Named ending[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
    {SIGXCPU, "SIGXCPU"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
#ifdef SIGIO
    {SIGIO, "SIGIO"},
#elif defined(SIGPOLL)
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
};

// Other names a message may give: a command's end.
constexpr Named others[] = {
    {SIGKILL, "SIGKILL"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
};

// The handler's state, written before it is installed or with the signals blocked; the run's
// new files are in their registry (new_files.h).
volatile pid_t command_group = 0;
// The signing key and, with --revoke, the operator's.
constexpr std::size_t secrets = 2;
void* volatile secret_at[secrets] = {};
volatile std::size_t secret_size[secrets] = {};
bool caught = false;
// After "YYYY/MM/DD HH:MM:SS error: ended by SIGNAME", the rest of the message.
char message_end[2048];
std::size_t message_end_size = 0;
long utc_offset = 0;  // seconds east of UTC at the start, for the time stamp

// The local time stamp of a message, from the clock and the offset of the start, since
// localtime_r is not safe in a handler.
char* stamp(char* at) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char* end = write_date(at, static_cast<long long>(now.tv_sec) + utc_offset, '/');
  if (end == nullptr) return at;
  *end = ' ';
  return end + 1;
}

char* copy(char* at, const char* text) {
  while (*text != '\0') *at++ = *text++;
  return at;
}

const char* known_name(int signal) {
  for (const Named& named : ending) {
    if (named.signal == signal) return named.name;
  }
  for (const Named& named : others) {
    if (named.signal == signal) return named.name;
  }
  return nullptr;
}

// Passes `signal` to the command's group, and SIGCONT, since a stopped command would only take
// it once continued; waits for the command at most 5 s, and then kills its group.
void end_command(int signal) {
  const pid_t group = command_group;
  kill(-group, signal);
  kill(-group, SIGCONT);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const pid_t waited = waitpid(group, nullptr, WNOHANG);
    if (waited == group || (waited < 0 && errno != EINTR)) return;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ns =
        (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    if (waited_ns >= 5000000000LL) break;
    const timespec nap{.tv_sec = 0, .tv_nsec = 10000000};
    nanosleep(&nap, nullptr);
  }
  kill(-group, SIGKILL);
  while (waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
  }
}

extern "C" void undo_and_end(int signal) {
  const int saved = errno;
  if (command_group > 0) end_command(signal);
  new_files::remove_all();
  for (std::size_t at = 0; at < secrets; ++at) {
    if (secret_at[at] == nullptr) continue;
    volatile unsigned char* secret = static_cast<unsigned char*>(secret_at[at]);
    for (std::size_t i = 0; i < secret_size[at]; ++i) secret[i] = 0;
  }
  if (message_end_size != 0) {
    char line[2200];
    char* at = stamp(line);
    at = copy(at, "error: ended by ");
    const char* name = known_name(signal);
    at = copy(at, name != nullptr ? name : "a signal");
    std::memcpy(at, message_end, message_end_size);
    at += message_end_size;
    const ssize_t written = write(STDERR_FILENO, line, static_cast<std::size_t>(at - line));
    static_cast<void>(written);  // nothing more can be done about a message lost
  }
  // Then the signal ends the process as it would have: it is delivered again at its default
  // action once this returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  errno = saved;
}

}  // namespace

sigset_t set() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const Named& named : ending) sigaddset(&signals, named.signal);
  return signals;
}

Held::Held() {
  const sigset_t ending = set();
  sigprocmask(SIG_BLOCK, &ending, &was_);
}

void Held::release() {
  if (held_) sigprocmask(SIG_SETMASK, &was_, nullptr);
  held_ = false;
}

bool Held::one_pending() {
  sigset_t pending;
  const sigset_t ending = set();
  if (sigpending(&pending) != 0) return false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&ending, signal) == 1 && sigismember(&pending, signal) == 1) return true;
  }
  return false;
}

void Held::let_through() {
  const sigset_t ending = set();
  sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

namespace {

// The handler, for each ending signal that was not ignored at the start; once.
void install_handlers() {
  if (caught) return;
  caught = true;
  struct sigaction action {};
  action.sa_handler = undo_and_end;
  action.sa_mask = set();
  for (const Named& named : ending) {
    struct sigaction was {};
    if (sigaction(named.signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
      sigaction(named.signal, &action, nullptr);
    }
  }
}

}  // namespace

void wipe_on_end(void* secret, std::size_t size) {
  const Held held;
  for (std::size_t at = 0; at < secrets; ++at) {
    if (secret_at[at] != nullptr) continue;
    secret_size[at] = size;
    secret_at[at] = secret;
    break;
  }
  install_handlers();
}

void wipe_no_more(void* secret) {
  const Held held;
  for (std::size_t at = 0; at < secrets; ++at) {
    if (secret_at[at] == secret) secret_at[at] = nullptr;
  }
}

void catch_all(std::string_view shown) {
  const std::string_view before = ": left ", after = " as it was\n";
  const std::size_t room = sizeof message_end - before.size() - after.size();
  if (shown.size() > room) shown = shown.substr(0, room);
  char* at = message_end;
  at = std::copy(before.begin(), before.end(), at);
  at = std::copy(shown.begin(), shown.end(), at);
  at = std::copy(after.begin(), after.end(), at);
  message_end_size = static_cast<std::size_t>(at - message_end);
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) utc_offset = local.tm_gmtoff;
  install_handlers();
}

void command(pid_t group) { command_group = group; }

void replaced(std::string_view shown, std::string_view command) {
  const std::string_view before = " while ", middle = " ran: ", after = " was replaced\n";
  const std::size_t room = sizeof message_end - before.size() - middle.size() - after.size();
  command = command.substr(0, room / 2);
  shown = shown.substr(0, room / 2);
  const Held held;
  char* at = message_end;
  for (const std::string_view part : {before, command, middle, shown, after}) {
    at = std::copy(part.begin(), part.end(), at);
  }
  message_end_size = static_cast<std::size_t>(at - message_end);
}

std::string name(int signal) {
  if (const char* known = known_name(signal)) return known;
  return "signal " + std::to_string(signal);
}

}  // namespace ending_signals
