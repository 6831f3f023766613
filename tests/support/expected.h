#pragma once

#include <string>

#include "unicode_data.h"

// What the tests expect of node-users, written down from its manual page and apart from its
// code, so that a fault of the program is not copied into what it is checked against: the
// entry's layout and the reasons its messages give. The white space and the format characters a
// name is checked for come from Unicode's own data, in unicode_data.h, which the build makes.
namespace expected {

// The entry for a node, line by line: 13 lines, tabs, the three patterns.
inline std::string entry(const std::string& name, const std::string& key) {
  const std::string allow =
      "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"" + name + ".>\"]\n";
  return "\n{\n\t# " + name + "\n\tnkey: " + key + "\n\tpermissions: {\n\t\tpublish: {\n" + allow +
         "\t\t}\n\t\tsubscribe: {\n" + allow + "\t\t}\n\t}\n}\n";
}

// Why a line gets no entry, as its message says after "line N: ".
inline const std::string marker_in_short_line =
    "\"nkey-user=\" in a line of fewer than three comma-separated fields";
inline const std::string no_marker = "no \"nkey-user=\" in field 3";
// Of an input's line 1 with no "nkey-user=" at all.
inline const std::string header_row =
    no_marker + " (it looks like a header row: put # before it, or drop it)";
inline const std::string quoted_name = "name is in double quotes: node lines take no quoting";
inline const std::string unsafe_name = "name holds '\"', '\\', '*', '>' or a control byte";
inline const std::string empty_name = "name is empty";
inline const std::string white_space = "name holds white space";
inline const std::string empty_token = "name starts or ends with '.' or holds '..'";
inline const std::string reserved_name =
    "name starts with '$' or '_', which begin NATS's own subjects";
inline const std::string long_name = "name is longer than 255 bytes";
inline const std::string unsafe_key = "key holds a byte other than an ASCII letter or digit";
inline const std::string seed_key =
    "key is a private seed: put the seed's public key there, and keep the seed secret";
inline const std::string empty_key = "key is empty";
inline std::string key_length(std::size_t length) {
  return "key is " + std::to_string(length) + (length == 1 ? " character" : " characters") +
         " long, not 56";
}
inline const std::string lower_case_key = "key holds lower-case letters: NKeys are upper case";
inline const std::string not_user_key = "key is not a user's public NKey";
inline const std::string bad_checksum = "key's checksum does not match: a character is mistyped";
inline const std::string given_before = "key already given on";  // then " line M"
inline const std::string too_long = "longer than 65535 bytes; the input after it is not read";

// Warnings, each followed by " line M".
inline const std::string same_name = "name already given on";  // then ": both nodes get..."
inline const std::string same_name_after = ": both nodes get the same subjects";
inline const std::string overlap = "name's subjects overlap those of";
// Of a name that holds a format character: "U+XXXX" and these words.
inline std::string invisible(const std::string& code_point) {
  return "name holds U+" + code_point +
         ", which shows as nothing: the node gets only its own subjects, but its name may look "
         "like another's";
}

// The message of a run that wrote no entry, whole: of bare entries on standard output, and of
// entries among other text (a template, or a file of -o).
inline const std::string no_entry =
    "error: no node got an entry, and an empty users list lets every client in";
inline const std::string no_entry_among = "error: no node line got an entry";

// The usage lines that follow a usage error, and start the help.
inline const std::string usage =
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

}  // namespace expected
