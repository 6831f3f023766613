#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the command line asks for.
struct Command {
  enum class Action { run, help, version, usage_error } action = Action::run;
  std::string usage_error;               // what is wrong with the command line
  const char* output = nullptr;          // the file to replace; standard output if null
  const char* config = nullptr;          // the template, if any
  const char* validate = nullptr;        // the --validate command, which checks the new file
  const char* on_change = nullptr;       // the --on-change command, run once FILE is replaced
  const char* seed = nullptr;            // with --jwt, the file of the signing key's seed
  const char* account = nullptr;         // with --jwt or --push, the file of the account's JWT
  std::int64_t expires = 0;              // with --jwt, the JWTs' time to live; 0 for none
  unsigned jobs = 0;                     // with --jwt, the threads that sign; 0 for the CPUs
  const char* jwt_dir = nullptr;         // with --jwt and -o, the directory of a file per node
  const char* operator_seed = nullptr;   // with --revoke, the operator's seed
  bool renew_all = false;                // with --jwt -o: every node's JWT signed anew, and with
                                         // --revoke every JWT issued until now revoked
  std::vector<const char*> revoke_keys;  // with --revoke: keys whose every JWT is revoked
  bool compact = false;                  // with --revoke: the revocations shrunk to one
  bool no_revoke = false;                // with --jwt and -o: old JWTs left standing, told
  const char* push_urls = nullptr;       // the servers to push the account to
  const char* push_creds = nullptr;      // with --push, the creds of their system account's user
  std::size_t push_servers = 0;          // with --push, how many must take it; 0: those known
  const char* account_dir = nullptr;     // the directory that --make-account makes
  bool dry_run = false;                  // do all but replace the file
  std::int64_t wait = 60;                // with -o, the seconds to wait for the directory's lock
  std::int64_t timeout = 60;             // the seconds a command of -o may run
  std::vector<const char*> operands;     // files to read; none for standard input alone
};

// What the command line `argv` asks for; with Action::usage_error, usage_error says why.
Command parse_command_line(int argc, char* argv[]);

// The usage lines, which follow a usage error and start the help, and the help's other lines.
extern const std::string_view usage_lines;
extern const std::string_view summary;
