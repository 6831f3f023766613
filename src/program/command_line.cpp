/*
 * Turns the arguments into a Command whose action says to run, to show the help or version, or to
 * report a usage error. One pass over argv fills the fields, mostly through valued_option, which
 * finds an option's value, and take, which stores it. Which options go together is checked after
 * that pass, since they may come in any order. Only the first complaint is kept, and the parse
 * still goes on to its end. Last, the files the run reads are compared on disk with those that -o
 * and --jwt-dir would replace or remove. The Command points into argv, so argv must outlive it.
 */
#include "program/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "jwt_dir/directory_listing.h"
#include "lines/nkey.h"
#include "replace/file_target.h"
#include "system/logger.h"
#include "system/validate_command.h"

const std::string_view usage_lines =
    "usage: node-users [-n] [-o file [--validate command] [--on-change command]\n"
    "                  [--wait seconds] [--timeout seconds]] [--template file]\n"
    "                  [--] [file ...]\n"
    "       node-users --jwt seed --account jwt [--expires time] [-j n] [-n]\n"
    "                  [-o file [--jwt-dir dir] [--validate command]\n"
    "                  [--on-change command] [--wait seconds] [--timeout seconds]\n"
    "                  [--renew-all] [--revoke seed [--compact] [--revoke-key key]\n"
    "                  [--push urls --push-creds creds [--push-servers n]]\n"
    "                  | --no-revoke]] [--] [file ...]\n"
    "       node-users --account jwt --push urls --push-creds creds\n"
    "                  [--push-servers n]\n"
    "       node-users --make-account dir\n"
    "       node-users -h | --help | --version\n";

const std::string_view summary =
    "Writes a NATS server user entry for each node line \"address,name,nkey-user=KEY\"\n"
    "of the files, read in turn, or of standard input for \"-\" or no file. A line\n"
    "whose entry would not load, or would grant more than the node's own subjects,\n"
    "is reported and gets none.\n"
    "  -o, --output file     replace file with the output, only if the run succeeds\n"
    "  --validate command    with -o: run command, with %s for the new file, before\n"
    "                        it replaces file; any status but 0 keeps the old file\n"
    "  --on-change command   with -o: run command, with %s for file, once file was\n"
    "                        replaced; not when it is unchanged\n"
    "  --wait seconds        with -o: wait at most seconds for the directory's lock\n"
    "                        (default 60)\n"
    "  --timeout seconds     end a command that runs longer (default 60)\n"
    "  -n, --dry-run         with -o: tell what would change, and change nothing\n"
    "  --template file       write file with the entries in place of its line\n"
    "                        \"# node-users entries\"\n"
    "  --jwt seed            write a user JWT for each node, signed by the account's\n"
    "                        signing key whose seed the file seed holds\n"
    "  --account jwt         the file that holds the account's JWT\n"
    "  --expires time        with --jwt: the JWTs expire after time: seconds, or a\n"
    "                        number with s, m, h or d\n"
    "  -j, --jobs n          with --jwt: sign with n threads (default: the CPUs)\n"
    "  --jwt-dir dir         with --jwt and -o: also a file per node, dir/KEY.jwt,\n"
    "                        rewritten only when its JWT changed; files of nodes no\n"
    "                        longer listed are removed\n"
    "  --revoke seed         with --jwt and -o: revoke, in the account's JWT, the old\n"
    "                        JWTs of the nodes removed, given a new key or renamed,\n"
    "                        re-signing it with the key that signed it, whose seed\n"
    "                        the file seed holds: the operator's or its signing key\n"
    "  --no-revoke           with --jwt and -o: leave valid, and tell, the old JWTs\n"
    "                        of the nodes removed, given a new key or renamed\n"
    "  --renew-all           with --jwt and -o: sign every node's JWT anew; with\n"
    "                        --revoke, also revoke every JWT issued until now\n"
    "  --compact             with --revoke: revoke every JWT older than the oldest\n"
    "                        that file holds, in one revocation that takes the\n"
    "                        place of those it covers\n"
    "  --revoke-key key      with --revoke: revoke every JWT of the user key issued\n"
    "                        until now, listed or not\n"
    "  --push urls           with --revoke: have the servers at urls (a URL, or\n"
    "                        several joined by ',') take the account's new JWT\n"
    "                        before any file is replaced; with --account alone,\n"
    "                        the account's JWT as it stands\n"
    "  --push-creds creds    with --push: the creds file of the system account's user\n"
    "  --push-servers n      with --push: how many servers must take it (default:\n"
    "                        those that the connection knows of)\n"
    "  --make-account dir    make dir, new, with an operator, its system account and\n"
    "                        the nodes' account, whose signing key nodes.nk serves\n"
    "                        --jwt, and the servers' include server-auth.conf\n"
    "  -h, --help            show this summary\n"
    "  --version             show the version\n";

namespace {

// Whether argv[at] is the option `short_name` or `long_name`, which takes a value: the next
// argument, or what follows '=' in "--long=VALUE". Sets `value` to it, or to null if there is
// none or it is empty, and moves `at` past what it took.
bool valued_option(int argc, char* argv[], int& at, std::string_view short_name,
                   std::string_view long_name, const char*& value) {
  const std::string_view arg = argv[at];
  // The '=' must follow the long name at once: "--jwt-dir=d" is not taken for "--jwt", as "-dir=d"
  // is left after it. For "--wait=5", the name has 6 characters and the value starts at 7, "5". A
  // short option takes its value from the next argument only.
  if (arg.starts_with(long_name) && arg.substr(long_name.size()).starts_with('=')) {
    value = argv[at] + long_name.size() + 1;
  } else if (arg == short_name || arg == long_name) {
    // The next argument is taken whatever it looks like: in "-o --wait", "--wait" is the file. At
    // the end of argv `at` stays where it is and the value is null.
    value = at + 1 < argc ? argv[++at] : nullptr;
  } else {
    return false;
  }
  // An empty value, as in "--output=" or -o "", counts as none, so that take reports it as
  // missing. The result is still true: the option was recognized, and `at` has moved past what it
  // took.
  if (value != nullptr && *value == '\0') value = nullptr;
  return true;
}

// A time to live, "3600", "60s", "90m", "12h" or "30d", in seconds; 0 for anything else.
std::int64_t seconds_of(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        // The last character is no unit letter, as in "3600": 0 marks that nothing is to be cut
        // off, and the unit goes back to 1 below. The character stays in the text, for from_chars
        // to accept or refuse.
        unit = 0;
    }
    if (unit != 0) {
      text.remove_suffix(1);
    } else {
      unit = 1;
    }
  }
  std::int64_t number = 0;
  // The number must use up all that is left. "12h" leaves "12" and gives 12 * 3600 = 43200;
  // "1h30m" leaves "1h30", where the parse stops at 'h', and gives 0; "h" leaves nothing and gives
  // 0 too.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The bound is checked before the multiplication and uses the largest unit, 86400, so number *
  // unit cannot overflow. The further division by 1000 keeps the result within a thousandth of the
  // 64-bit range, which leaves room to add it to another time.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number <= 0 ||
      number > std::numeric_limits<std::int64_t>::max() / 86400 / 1000) {
    return 0;
  }
  return number * unit;
}

// The number of seconds, from `least` to a million, that `text` holds; -1 for anything else.
std::int64_t seconds_from(std::string_view text, std::int64_t least) {
  std::int64_t number = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // A minus sign is read, so "-5" becomes -5 and fails against `least`; "1.5" stops at the point,
  // and a number too large for 64 bits is an error. -1 is free to mean a failure because the
  // callers pass a `least` of 0 or 1.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number < least ||
      number > 1000000) {
    return -1;
  }
  return number;
}

// The role of the first file that the run reads and `writes(path)` says it writes, or replaces
// or removes: "" for none. Standard input is the caller's, which has no path to look at.
template <typename Writes>
std::string_view read_as(const Command& command, Writes writes) {
  // A field is null where its option was not given, so `writes` must accept null and answer false,
  // as both callers' do. The order decides which role is named when one file serves as several.
  // The roles are string literals, so the view returned stays valid.
  if (writes(command.seed)) return "the --jwt seed";
  if (writes(command.operator_seed)) return "the --revoke seed";
  if (writes(command.push_creds)) return "the --push-creds file";
  if (writes(command.account)) return "the --account JWT";
  if (writes(command.config)) return "the --template";
  // --revoke reads and replaces the include beside the account's JWT.
  if (command.operator_seed != nullptr && command.account != nullptr &&
      writes((directory_of(command.account) + "server-auth.conf").c_str())) {
    // The path built for this test is a temporary that lasts until `writes` returns, so `writes`
    // must not keep the pointer.
    return "the --account JWT's include";
  }
  for (const char* operand : command.operands) {
    // "-" is no path here, even if a file of that name exists; the callers look at standard input
    // themselves, through its descriptor.
    if (std::string_view(operand) != "-" && writes(operand)) return "an input";
  }
  return {};
}

bool reads_standard_input(const Command& command) {
  // The search compares contents, not addresses, because what it looks for is a string_view.
  return command.operands.empty() || std::find(command.operands.begin(), command.operands.end(),
                                               std::string_view("-")) != command.operands.end();
}

// What the run reads FILE of -o as, if it reads it at all: the run would replace what it reads,
// a seed or a node list. Files are told apart by device and inode, links followed, so that no
// other name of FILE slips through.
std::string_view output_read_as(const Command& command) {
  struct stat output {};
  // If FILE does not exist yet, or cannot be looked at, there is nothing to compare with and no
  // role is given.
  if (command.output == nullptr || stat(command.output, &output) != 0) return {};
  auto is_output = [&output](const struct stat& other) {
    return other.st_dev == output.st_dev && other.st_ino == output.st_ino;
  };
  const std::string_view role = read_as(command, [&is_output](const char* path) {
    struct stat other {};
    // Null, or a path that stat fails on, counts as no match. `other` is a fresh struct for each
    // path.
    return path != nullptr && stat(path, &other) == 0 && is_output(other);
  });
  if (!role.empty()) return role;
  struct stat input {};
  // This catches a redirection: "node-users -o nodes < nodes" names no input, yet descriptor 0 has
  // the device and inode of -o's file.
  if (reads_standard_input(command) && fstat(STDIN_FILENO, &input) == 0 && is_output(input)) {
    return "standard input";
  }
  return {};
}

// What the run reads, of the names in --jwt-dir's directory that it replaces or removes: a node's
// file, KEY.jwt, or its new file. Each path is resolved, links followed, and its directory told
// by device and inode; standard input by the file it reads, where it is one.
std::string_view jwt_dir_read_as(const Command& command) {
  struct stat directory {};
  // A directory that does not exist yet can hold none of the files that the run reads.
  if (command.jwt_dir == nullptr || stat(command.jwt_dir, &directory) != 0) return {};
  auto in_directory = [&directory](const char* path) {
    if (path == nullptr) return false;
    // realpath allocates its result with malloc. It is copied into `full` and freed at once, so
    // that the returns below need not care for it. A path that does not resolve counts as no
    // match.
    char* const resolved = realpath(path, nullptr);
    if (resolved == nullptr) return false;
    const std::string full(resolved);
    std::free(resolved);
    const std::size_t slash = full.rfind('/');
    // The resolved path is absolute, so a slash is always found. "/d/KEY.jwt" splits into "/d" and
    // "KEY.jwt"; for a file right under the root the slash is at 0, and the substring would be an
    // empty path instead of "/".
    const std::string parent = slash == 0 ? "/" : full.substr(0, slash);
    struct stat status {};
    std::array<char, user_nkey_size> key;
    const std::string_view name = std::string_view(full).substr(slash + 1);
    // Both the directory and the name must match: a seed or node list kept in --jwt-dir under
    // another sort of name is let through. `key` only gives key_named a place to write; it is not
    // used afterwards.
    return stat(parent.c_str(), &status) == 0 && status.st_dev == directory.st_dev &&
           status.st_ino == directory.st_ino &&
           (key_named(name, "", node_file_suffix, key) ||
            key_named(name, ".", node_new_file_suffix, key));
  };
  const std::string_view role = read_as(command, in_directory);
  if (!role.empty()) return role;
  struct stat input {};
  // in_directory needs a path, and standard input has none in argv. The link /proc/self/fd/0
  // resolves to the file that is open there. Only a regular file is looked up this way, so pipes
  // and terminals are passed over.
  if (reads_standard_input(command) && fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) &&
      in_directory("/proc/self/fd/0")) {
    return "standard input";
  }
  return {};
}

}  // namespace

// Options come before "--"; "-" is an operand, standard input.
Command parse_command_line(int argc, char* argv[]) {
  Command command;
  Command::Action asked = Command::Action::run;
  // Keeps the first complaint and drops later ones, which may only follow from it. With
  // "--validate c -o", the missing file is reported; that --validate then finds no -o is not.
  auto wrong = [&command](std::string why) {
    if (command.usage_error.empty()) command.usage_error = std::move(why);
  };
  // A null `value` means that the option was there without one. A non-null `into` means that it
  // came before; the first value is kept. Callers that pass a fresh local can never meet that
  // case, so they leave `what` empty.
  auto take = [&wrong](const char* value, const char*& into, std::string_view option,
                       std::string_view needs, std::string_view what) {
    if (value == nullptr) return wrong(printable(option) + " needs " + std::string(needs));
    if (into != nullptr) return wrong("more than one " + std::string(what));
    into = value;
  };
  // These three stay text until the loop is over: a non-null pointer tells take that the option
  // came already, and the checks below that it was given at all.
  const char* wait = nullptr;
  const char* timeout = nullptr;
  const char* push_servers = nullptr;
  bool options_over = false;
  for (int at = 1; at < argc; ++at) {
    // Taken before valued_option can move `at`, so that messages name the option and not its
    // value.
    const std::string_view arg = argv[at];
    const char* value = nullptr;
    if (options_over || arg == "-" || !arg.starts_with('-')) {
      command.operands.push_back(argv[at]);
    } else if (arg == "--") {
      // Whatever follows is an operand, so "-- -n" reads a file named "-n". A "-" after it still
      // means standard input, as operands are compared by their text alone.
      options_over = true;
    } else if (valued_option(argc, argv, at, "-o", "--output", value)) {
      // Names the option as it was typed, "-o" or "--output", without "=file". Where there is no
      // '=', find gives npos and the whole argument is kept.
      take(value, command.output, arg.substr(0, arg.find('=')), "a file", "output file");
    } else if (valued_option(argc, argv, at, "--template", "--template", value)) {
      take(value, command.config, "--template", "a file", "template");
    } else if (valued_option(argc, argv, at, "--validate", "--validate", value)) {
      take(value, command.validate, "--validate", "a command", "--validate command");
    } else if (valued_option(argc, argv, at, "--on-change", "--on-change", value)) {
      take(value, command.on_change, "--on-change", "a command", "--on-change command");
    } else if (valued_option(argc, argv, at, "--wait", "--wait", value)) {
      take(value, wait, "--wait", "a number of seconds", "--wait");
    } else if (valued_option(argc, argv, at, "--timeout", "--timeout", value)) {
      take(value, timeout, "--timeout", "a number of seconds", "--timeout");
    } else if (valued_option(argc, argv, at, "--jwt", "--jwt", value)) {
      take(value, command.seed, "--jwt", "a file", "--jwt seed file");
    } else if (valued_option(argc, argv, at, "--jwt-dir", "--jwt-dir", value)) {
      take(value, command.jwt_dir, "--jwt-dir", "a directory", "--jwt-dir");
    } else if (valued_option(argc, argv, at, "--account", "--account", value)) {
      take(value, command.account, "--account", "a file", "--account file");
    } else if (valued_option(argc, argv, at, "--revoke", "--revoke", value)) {
      take(value, command.operator_seed, "--revoke", "a file", "--revoke seed file");
    } else if (valued_option(argc, argv, at, "--push", "--push", value)) {
      take(value, command.push_urls, "--push", "a URL", "--push");
    } else if (valued_option(argc, argv, at, "--push-creds", "--push-creds", value)) {
      take(value, command.push_creds, "--push-creds", "a file", "--push-creds file");
    } else if (valued_option(argc, argv, at, "--push-servers", "--push-servers", value)) {
      take(value, push_servers, "--push-servers", "a number", "--push-servers");
    } else if (arg == "--renew-all") {
      command.renew_all = true;
    } else if (arg == "--no-revoke") {
      command.no_revoke = true;
    } else if (arg == "--compact") {
      command.compact = true;
    } else if (valued_option(argc, argv, at, "--revoke-key", "--revoke-key", value)) {
      // A new local each time, so that --revoke-key can be given more than once: take sees no
      // earlier value.
      const char* key = nullptr;
      take(value, key, "--revoke-key", "a user's public key", "");
      PublicKey bytes;
      // Only the verdict matters here. The decoded bytes are dropped, and the list keeps the key's
      // text.
      if (key != nullptr && read_user_nkey(key, bytes) != NkeyForm::user_key) {
        wrong("--revoke-key takes a user's public key: " + printable(key) + " is none");
      }
      if (key != nullptr) command.revoke_keys.push_back(key);
    } else if (valued_option(argc, argv, at, "--make-account", "--make-account", value)) {
      take(value, command.account_dir, "--make-account", "a directory", "--make-account");
    } else if (valued_option(argc, argv, at, "-j", "--jobs", value)) {
      const char* jobs = nullptr;
      take(value, jobs, arg.substr(0, arg.find('=')), "a number", "");
      if (jobs != nullptr) {
        // 0 stands for no -j so far, which works because 0 is refused as a number of threads.
        if (command.jobs != 0) wrong("more than one -j");
        const std::string_view text = jobs;
        unsigned number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // from_chars reads no sign into an unsigned number, so "-1" is an error; "4x" stops before
        // the end and is refused as well. An empty text cannot get here, since valued_option made
        // it null.
        if (error != std::errc() || end != text.data() + text.size() || number == 0 ||
            number > 1024) {
          wrong("-j needs a number of threads from 1 to 1024");
        }
        command.jobs = number;
      }
    } else if (valued_option(argc, argv, at, "--expires", "--expires", value)) {
      const char* expires = nullptr;
      take(value, expires, "--expires", "a time", "");
      if (expires != nullptr) {
        // As with -j, 0 stands for not given. seconds_of also gives 0 for a text it refuses, but
        // the complaint about that one is recorded right below, so the two are not confused.
        if (command.expires != 0) wrong("more than one --expires");
        command.expires = seconds_of(expires);
        if (command.expires <= 0) {
          wrong("--expires needs a time: seconds, or a number with s, m, h or d");
        }
      }
    } else if (arg == "-n" || arg == "--dry-run") {
      command.dry_run = true;
    } else if (arg == "-h" || arg == "--help" || arg == "--version") {
      // The first of these options decides; a later one changes nothing. The loop goes on all the
      // same, so "--help --bogus" ends as a usage error and not as help.
      if (asked == Command::Action::run) {
        asked = arg == "--version" ? Command::Action::version : Command::Action::help;
      }
    } else {
      wrong("unknown option " + printable(arg));
    }
  }
  // It reads and writes nothing that another option names: one that came with it was a mistake.
  if (command.account_dir != nullptr &&
      (command.output != nullptr || command.config != nullptr || command.validate != nullptr ||
       command.seed != nullptr || command.account != nullptr || command.expires != 0 ||
       command.jobs != 0 || command.jwt_dir != nullptr || command.dry_run ||
       !command.operands.empty() || command.operator_seed != nullptr || command.renew_all ||
       command.no_revoke || command.compact || !command.revoke_keys.empty() ||
       command.push_urls != nullptr || command.push_creds != nullptr || push_servers != nullptr ||
       asked != Command::Action::run)) {
    wrong("--make-account goes alone: it reads no node list, and makes only its directory");
  }
  if (command.output == nullptr) {
    if (command.validate != nullptr)
      wrong("--validate goes with -o: there is no new file to check");
    if (command.dry_run) wrong("--dry-run goes with -o: there is no file to leave as it is");
    if (wait != nullptr) wrong("--wait goes with -o: there is no lock to wait for");
    if (command.on_change != nullptr) {
      wrong("--on-change goes with -o: there is no file to change");
    }
  }
  // The assignment is part of the condition: without --wait, command.wait keeps its default, and a
  // refused text leaves -1 there beside the usage error. 0 is accepted here, while --timeout below
  // starts at 1.
  if (wait != nullptr && (command.wait = seconds_from(wait, 0)) < 0) {
    wrong("--wait needs a number of seconds, from 0 to 1000000");
  }
  if (timeout != nullptr && command.validate == nullptr && command.on_change == nullptr) {
    wrong("--timeout goes with --validate or --on-change: there is no command to bound");
  }
  if (timeout != nullptr && (command.timeout = seconds_from(timeout, 1)) < 0) {
    wrong("--timeout needs a number of seconds, from 1 to 1000000");
  }
  // --account with --push alone pushes the account's JWT as it stands.
  const bool push_alone = command.seed == nullptr && command.push_urls != nullptr;
  // push_alone says only that --push came without --jwt; whether --account came too is left to the
  // --push checks below. So "--account a" by itself is refused here, and "--account a --push u"
  // passes on.
  if (command.seed != nullptr && command.account == nullptr) {
    wrong("--jwt and --account go together: the signing key and its account");
  } else if (command.account != nullptr && command.seed == nullptr && !push_alone) {
    wrong(
        "--account goes with --jwt, or with --push alone: the signing key's account, or the "
        "account to push as it stands");
  }
  if (command.seed != nullptr && command.config != nullptr) {
    wrong("--template does not go with --jwt: the JWTs are lines of their own");
  }
  if (command.seed == nullptr && command.expires != 0) wrong("--expires goes with --jwt");
  if (command.seed == nullptr && command.jobs != 0) wrong("-j goes with --jwt");
  if (command.jwt_dir != nullptr && (command.seed == nullptr || command.output == nullptr)) {
    wrong("--jwt-dir goes with --jwt and -o: the JWTs of -o's file tell which ones changed");
  }
  if (command.operator_seed != nullptr && (command.seed == nullptr || command.output == nullptr)) {
    wrong("--revoke goes with --jwt and -o: it revokes the old JWTs that FILE held");
  }
  // The contradiction is tested first, so that giving both options is reported as such and not as
  // a missing --jwt or -o.
  if (command.no_revoke && command.operator_seed != nullptr) {
    wrong("--no-revoke does not go with --revoke: it leaves standing what --revoke revokes");
  } else if (command.no_revoke && (command.seed == nullptr || command.output == nullptr)) {
    wrong("--no-revoke goes with --jwt and -o: it leaves standing the old JWTs that FILE held");
  }
  if (command.renew_all && (command.seed == nullptr || command.output == nullptr)) {
    wrong("--renew-all goes with --jwt and -o: it signs anew every JWT that FILE holds");
  }
  // Asking for --revoke is enough: it was itself refused above without --jwt and -o, so these two
  // are needed here as well. The checks of --compact and of --push with --jwt rest on the same
  // rule.
  if (!command.revoke_keys.empty() && command.operator_seed == nullptr) {
    wrong("--revoke-key goes with --revoke: the account's new JWT revokes the key's JWTs");
  }
  if (command.compact && command.operator_seed == nullptr) {
    wrong("--compact goes with --revoke: the account's new JWT holds the revocations");
  } else if (command.compact && command.renew_all) {
    wrong(
        "--compact does not go with --renew-all: one run signs every node anew, a later one "
        "compacts once they have fetched their JWTs");
  }
  // Each side is a bool, so they differ just when one of the two options came without the other.
  // In the branches after this one, a given --push therefore has its --push-creds.
  if ((command.push_urls == nullptr) != (command.push_creds == nullptr)) {
    wrong("--push and --push-creds go together: the servers, and their system account's user");
  } else if (command.push_urls != nullptr &&
             (push_alone ? command.account == nullptr : command.operator_seed == nullptr)) {
    // Two cases lead here: without --jwt, --account is missing; with --jwt, --revoke is.
    wrong(
        "--push goes with --revoke, or with --account alone: it pushes the account's JWT that "
        "--revoke re-signs, or the one it names as it stands");
  } else if (push_alone && (command.output != nullptr || !command.operands.empty() ||
                            command.operator_seed != nullptr || command.config != nullptr)) {
    // Options not tested in this branch, such as --jwt-dir, -j or -n, were already refused above
    // for want of --jwt or -o.
    wrong(
        "--push with --account alone pushes the account's JWT as it stands: it reads no node "
        "list, and takes no file, -o, --template or --revoke");
  }
  if (push_servers != nullptr) {
    const std::string_view text = push_servers;
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // As for -j, a sign, trailing characters and 0 are refused; "3" passes and "3,4" stops at the
    // comma.
    if (error != std::errc() || end != text.data() + text.size() || number == 0 || number > 10000) {
      wrong("--push-servers needs a number of servers, from 1 to 10000");
    }
    command.push_servers = number;
    // Checked after the number, so a bad number given without --push is reported for the number.
    if (command.push_urls == nullptr) {
      wrong("--push-servers goes with --push: it counts the servers that must take the account");
    }
  }
  // Only --validate must name its file: an --on-change command without %s is accepted here.
  if (command.validate != nullptr && !names_the_file(command.validate)) {
    wrong("--validate needs %s in its command, where the new file's path goes");
  }
  // A role is found only where -o was given, and in the branch below only where --jwt-dir was, so
  // neither message prints a null path. Both checks look at the disk as it is now, and they run
  // even after an earlier complaint, which then stands.
  if (const std::string_view role = output_read_as(command); !role.empty()) {
    wrong("-o " + printable(command.output) + " is read by this run too, as " + std::string(role) +
          ": give -o a file of its own");
  } else if (const std::string_view in_dir = jwt_dir_read_as(command); !in_dir.empty()) {
    wrong(std::string(in_dir) + " lies in --jwt-dir " + printable(command.jwt_dir) +
          " under a node's file name, which the run replaces or removes: give it a name of its "
          "own");
  }
  // A usage error wins over any other: a typo must not pass for a run that did its work.
  command.action = !command.usage_error.empty() ? Command::Action::usage_error : asked;
  return command;
}
