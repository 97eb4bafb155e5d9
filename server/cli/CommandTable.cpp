/*
 * Holds the command line's help as one table and prints it at several lengths, from a single usage
 * line to the help of all commands. BuildCommands fills the table once, Commands hands it out and
 * FindCommand looks up a row by name; the printers walk the rows and leave line breaking to
 * PrintOption and PrintWrapped. The serve row does more than document: KnownSettingKeys takes
 * setting names from its marked options, through the same SettingKey the help uses, so both lists
 * follow from one row.
 */
#include "CommandTable.h"

#include <cstring>

#include "AlertSettings.h"

namespace cli {

namespace {

// Shared by the rows built with StoreOptions. serve and decode word --conf themselves, since the
// file plays another part there: for decode it holds payload_key.
const OptionHelp kConf = {"--conf", "FILE",
                          "the settings file: \"store =\" and \"blobs =\" when the options "
                          "name no store (keep a password out of the command line)"};
// serve lists --out, --store and --blobs in its own row instead of using these three, because its
// entries carry the setting mark and other wording. A change in what one of them means has to be
// made in both places.
const OptionHelp kOut = {"--out", "DIR", "the SQLite store DIR/reports.db, blobs in DIR/blobs"};
const OptionHelp kStore = {"--store", "URL",
                           "a postgresql:// (or postgres://) store shared by several servers"};
const OptionHelp kBlobs = {"--blobs", "DIR",
                           "the blob directory the servers of a PostgreSQL store share"};
// Kept out of StoreOptions because console, import, prune and user take the store options but list
// no --json. The rows that have it name it last.
const OptionHelp kJson = {"--json", "", "the query layer's JSON on one line"};

// Puts the four options that choose a store before a command's own, so that they come first, and
// in the same order, in the help of each command that uses a store. The result is a new vector for
// each call: a row may add to it without touching another row.
std::vector<OptionHelp> StoreOptions(std::vector<OptionHelp> more)
{
    std::vector<OptionHelp> options = {kConf, kOut, kStore, kBlobs};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// Each row gives the name, the synopsis, the one-line summary, the description and the options, in
// that order. An option gives its name, its value's placeholder, its text and, where the settings
// file may hold it too, true. The order of the rows is the order in which the help prints them.
// The rows are text alone and bind no handler to a command.
std::vector<CommandHelp> BuildCommands()
{
    // A placeholder must be "" and not null when there is none, as PrintOption reads its first
    // character. Operands such as FILE or eN|iN are listed like options, with an empty
    // placeholder. Defaults, such as the 4000 of --max-connections, are words in the text here:
    // changing one changes the help, not a setting. The synopsis is written by hand, so an option
    // added to a row may need a place there as well.
    return {
        {"serve",
         "--listen HOST:PORT --conf FILE (--out DIR | --store URL) [OPTION]...",
         "receive reports on POST /update and keep them",
         "Receives the agents' reports on POST /update and keeps them in a store "
         "(or, with --sink journal, in DIR/reports.jsonl and DIR/files/). The first line "
         "printed is \"listening on HOST:PORT\". Every option but --conf may also be set in "
         "the settings file; the option given on the command line wins.",
         {
             {"--listen", "HOST:PORT",
              "the address to listen on; [V6]:PORT for IPv6; port 0 picks a free one", true},
             {"--conf", "FILE", "the settings file: payload_key, and any option below"},
             {"--out", "DIR",
              "the SQLite store DIR/reports.db and its blobs in DIR/blobs (created when missing)",
              true},
             {"--store", "URL",
              "a postgresql:// store shared by several servers; a directory is taken as --out",
              true},
             {"--blobs", "DIR", "the blob directory (required with a PostgreSQL store)", true},
             {"--journal", "FILE",
              "also append a JSON line per stored report to FILE, reopened on SIGHUP", true},
             {"--retain-days", "N",
              "remove events older than N days while serving (90; 0 keeps all)", true},
             {"--max-store-bytes", "SIZE",
              "keep the database and blobs under SIZE (500M, 20G; 0, the default: no bound)", true},
             {"--sink", "store|journal",
              "journal: no store, only DIR/reports.jsonl and DIR/files/ (store)", true},
             {"--debuginfo", "DIR",
              "debug information for reading core dumps; may be given more than once", true},
             {"--sources", "DIR",
              "source trees for the lines around a dump's frames; may be given more than once",
              true},
             {"--reader-user", "NAME",
              "the user the core reader runs as (nobody when the server runs as root)", true},
             {"--console", "[ADDR:]PORT",
              "the web console on a listener of its own (PORT alone: on 127.0.0.1)", true},
             {"--console-tls-cert", "FILE",
              "the console's certificate chain (PEM): with --console-tls-key it speaks HTTPS",
              true},
             {"--console-tls-key", "FILE", "its private key (PEM, readable by its owner only)",
              true},
             {"--console-behind-proxy", "yes|no",
              "a proxy in front terminates TLS, so the console may listen off loopback without "
              "its own (no)",
              true},
             {"--max-connections", "N", "connections in all (4000)", true},
             {"--max-per-address", "N", "connections from one address (256)", true},
             {"--request-deadline", "SECONDS", "head and body of one request (120)", true},
             {"--idle-timeout", "SECONDS", "an idle connection is closed (15)", true},
             {"--min-body-rate", "BYTES",
              "a body slower than BYTES a second over the rate window is closed (1K; 0: none)",
              true},
             {"--body-rate-window", "SECONDS",
              "the window of the body rate, and its grace at the start (10)", true},
             {"--workers", "N", "threads decoding and storing, 1 to 256 (4)", true},
             {"--client-quota", "BYTES",
              "bytes one address may have stored in a UTC day (4G; 0: no bound)", true},
             {"--total-quota", "BYTES",
              "bytes stored in all (100G with --sink journal; beside a store only when given)",
              true},
             {"--min-free", "BYTES", "free space left on the store's file system (256M)", true},
             {"--drain-seconds", "SECONDS",
              "on SIGTERM, /healthz answers 503 and reports are still taken this long, so that "
              "a balancer sends no more (0)",
              true},
             {"--prune-interval", "SECONDS",
              "pruning passes this far apart; servers sharing a store take turns (600)", true},
             {"--analysis-lease", "SECONDS",
              "on a shared PostgreSQL store, how long a server's claim on a core dump holds "
              "unless renewed: another server reads it after that if the first died (60)",
              true},
         }},
        {"console", "--conf FILE (--out DIR | --store URL --blobs DIR) [--console [ADDR:]PORT]",
         "the web console alone, over a store servers elsewhere fill",
         "Serves the web console over a store that other servers fill (127.0.0.1:8090 by "
         "default). Any address but a loopback one needs console_token in the settings file, "
         "and console_tls_cert and console_tls_key (or console_behind_proxy = yes).",
         StoreOptions({{"--console", "[ADDR:]PORT",
                        "where the console listens (127.0.0.1:8090; or console = of the "
                        "settings file)"}})},
        {"decode",
         "--conf FILE [PATH|-] [--extract DIR]",
         "print the record of an envelope, a request or a kill-self cache file",
         "Decrypts an envelope, a captured request or a kill-self cache file with the "
         "payload_key of the settings file (never from the command line) and prints its "
         "record as JSON; its kind goes to stderr.",
         {{"--conf", "FILE", "the settings file holding payload_key"},
          {"PATH", "", "the input; - or none for stdin"},
          {"--extract", "DIR", "also restore a file report's content into DIR"}}},
        {"send",
         "KIND ...",
         "vexil-agent-tool send: one report through the library, as an agent would",
         "Runs \"vexil-agent-tool send KIND ...\" (package vexil-agent-tool), installed beside "
         "this program: the library and the stand-in of the agent's libraries it runs on "
         "are that tool's, not the server's. \"vexil-agent-tool --help\" tells its kinds.",
         {{"KIND ...", "", "what vexil-agent-tool send takes"}}},
        {"import", "(--out DIR | --store URL --blobs DIR | --conf FILE) [--create] FILE",
         "load the reports of a reports.jsonl journal into the store",
         "Loads the reports of a journal (of --journal, or of --sink journal) into the store, "
         "grouped as serve groups them; a report the store holds already is not stored again. "
         "Exits 1 when it skipped a line or could not find a content file the journal names.",
         StoreOptions({{"--create", "", "create the store when there is none yet"},
                       {"FILE", "", "the journal"}})},
        {"prune",
         "(--out DIR | --store URL --blobs DIR | --conf FILE) [--retain-days N] "
         "[--max-store-bytes SIZE]",
         "remove old events, then the oldest while the store is too large",
         "Removes events older than N days, then the oldest content files and events while "
         "the store is larger than SIZE, as serve does every 10 minutes.",
         StoreOptions({{"--retain-days", "N", "events older than N days go (90; 0 keeps all)"},
                       {"--max-store-bytes", "SIZE", "the bound of the store (0: none)"}})},
        {"stack",
         "CORE [--exe PATH] [--debuginfo DIR]... [--sources DIR]... [--json] "
         "[--timeout SECONDS] "
         "[--open-mapped-files]",
         "print the signal and each thread's backtrace of an ELF core file",
         "Reads an x86-64 ELF core file: the program, the signal and every thread's frames, "
         "with functions and source lines as far as debug information is found.",
         {{"CORE", "", "the core file; - for the standard input"},
          {"--exe", "PATH", "the program's file, when it is no longer where the core says"},
          {"--debuginfo", "DIR", "where debug files are; may be given more than once"},
          {"--sources", "DIR",
           "a source tree: the lines around each frame, looked up by the path the debug "
           "information gives, never outside DIR; may be given more than once"},
          {"--json", "", "one compact JSON object"},
          {"--timeout", "SECONDS", "give up after this long (60)"},
          {"--open-mapped-files", "",
           "also open the files the core names, for a trusted local core"}}},
        {"check",
         "--app-dir DIR",
         "vexil-agent-tool check: what stands between an application's reports and the server",
         "Runs \"vexil-agent-tool check --app-dir DIR\" (package vexil-agent-tool), installed "
         "beside this program: reads DIR/conf/report.conf as the library does and says what "
         "stands between the application's reports and the server.",
         {{"--app-dir", "DIR", "the application directory"}}},
        {"issues", "(--out DIR | --store URL --blobs DIR | --conf FILE) [FILTER]... [--json]",
         "the issues, newest first", "Lists the issues of the store, newest first.",
         StoreOptions({{"--since", "T", "with an event since T (7d, 12h, 2026-12-22, a UTC time)"},
                       {"--until", "T", "... and before T"},
                       {"--kind", "K", "error, last-log, crash, kill-self, core-dump, memory-map"},
                       {"--app", "A", "of this program"},
                       {"--host", "H", "seen on this host (UUID or IP)"},
                       {"--text", "T", "a part of the title, any case"},
                       {"--status", "S", "open, resolved, ignored, snoozed or all (all)"},
                       {"--query", "Q",
                        "a query: kind:crash,core-dump app:scan* version:>=5.2 is:unresolved "
                        "first-seen:<7d has:dump \"free text\" (see the documentation)"},
                       {"--sort", "F",
                        "last_seen, first_seen, count, hosts or relevance (last_seen; "
                        "relevance with free text)"},
                       {"--order", "O", "desc or asc (desc)"},
                       {"--limit", "N", "a page of N, 1 to 1000 (50)"},
                       {"--offset", "N", "skip N"},
                       kJson})},
        {"events", "(--out DIR | --store URL --blobs DIR | --conf FILE) [FILTER]... [--json]",
         "the events, newest first", "Lists the stored events, newest first.",
         StoreOptions({{"--issue", "N", "of this issue (45 or i45)"},
                       {"--host", "H", "of this host (UUID or IP)"},
                       {"--kind", "K", "of this kind"},
                       {"--since", "T", "received since T"},
                       {"--until", "T", "... and before T"},
                       {"--before", "eN", "older than this event (the next page)"},
                       {"--limit", "N", "a page of N, 1 to 1000 (50)"},
                       kJson})},
        {"show", "(--out DIR | --store URL --blobs DIR | --conf FILE) eN|iN [--json]",
         "one event (e123) or issue (i45) in full", "Shows one event or issue in full.",
         StoreOptions({{"eN|iN", "", "the event or issue"}, kJson})},
        {"hosts", "(--out DIR | --store URL --blobs DIR | --conf FILE) [--json]",
         "the hosts that sent reports", "Lists the hosts that sent reports.",
         StoreOptions({kJson})},
        {"regroup", "(--out DIR | --store URL --blobs DIR | --conf FILE) [--json]",
         "apply this version's grouping rules to every stored event",
         "Recomputes every stored event's fingerprint and title with this version's grouping "
         "rules and builds the issues anew, in one transaction. Run it after an upgrade that "
         "serve reports at start.",
         StoreOptions({kJson})},
        {"reanalyse",
         "(--out DIR | --store URL --blobs DIR | --conf FILE) [--issue iN | --since T] "
         "[--limit N] [--budget SECONDS] [--debuginfo DIR]... [--sources DIR]... [--json]",
         "read stored core dumps again with the debug information there is now",
         "Reads the stored core dumps of an issue, or received since a time, again in the "
         "sandboxed reader, newest first. A read that names more frames (or gives more source "
         "lines) than the stored one replaces it and moves the event to the issue its frames "
         "give; an equal or worse read changes nothing, so running it twice changes nothing "
         "the second time.",
         StoreOptions({{"--issue", "iN", "the dumps of this issue"},
                       {"--since", "T", "the dumps received since T (7d, 2026-12-22)"},
                       {"--limit", "N", "at most N dumps (100)"},
                       {"--budget", "SECONDS", "start no read after this long (600)"},
                       {"--debuginfo", "DIR", "where debug files are; may be given more than once"},
                       {"--sources", "DIR", "a source tree for the lines around the frames"},
                       {"--reader-user", "NAME", "the user the reader runs as (nobody for root)"},
                       kJson})},
        {"triage",
         "(ACTION (ISSUE... | all [FILTER]...) [--version V] [--until T] [--events N] "
         "[--assignee NAME] [--comment TEXT] | merge FROM INTO | split EVENT) "
         "(--out DIR | --store URL --blobs DIR | --conf FILE)",
         "resolve, reopen, ignore, snooze, assign, comment on, merge issues; split events off",
         "Changes the issues named (i12 i14) or every issue the list's filters match (all), "
         "as the console's triage does: each change goes to the issue's history and the audit "
         "log as the command line's. merge moves every event of FROM into INTO (and later "
         "events of FROM's fault too); split moves one event into an issue of its own; "
         "regroup keeps both. Client versions compare as versions: 5.10 comes after 5.9.",
         StoreOptions({{"ACTION", "",
                        "resolve, reopen, ignore (for good, --until, --events), snooze "
                        "(--until), assign (--assignee; none: nobody), comment (--comment)"},
                       {"--version", "V",
                        "resolve: only events of V or later reopen it; earlier ones leave it "
                        "resolved"},
                       {"--until", "T", "ignore, snooze: until T ahead (24h, 1w, a UTC time)"},
                       {"--events", "N", "ignore: until N more events"},
                       {"--assignee", "NAME", "assign: the user"},
                       {"--comment", "TEXT", "comment: the text"},
                       {"--kind", "K", "all: of this kind"},
                       {"--app", "A", "all: of this program"},
                       {"--host", "H", "all: seen on this host"},
                       {"--text", "T", "all: a part of the title"},
                       {"--status", "S", "all: open, resolved, ignored, snoozed or all (all)"},
                       {"--since", "T", "all: with an event since T"},
                       {"--until-seen", "T", "all: ... and before T"},
                       kJson})},
        {"user",
         "(add NAME --role R | list | role NAME --role R | remove NAME | reset NAME | "
         "token NAME --scope S | "
         "revoke-token NAME [--id N]) (--out DIR | --store URL --blobs DIR | --conf FILE)",
         "the web console's users, their roles and API tokens",
         "Adds, lists, removes users of the web console and makes new passwords and API "
         "tokens for them, in the store the console reads. A new password or token is printed "
         "once and kept only as a hash (passwords Argon2id, tokens SHA-256); removing a user "
         "ends their sessions and tokens at once. Each change goes to the audit log.",
         StoreOptions({{"add NAME", "", "a new user, with a one-time password"},
                       {"--role", "R",
                        "admin (users, settings), member (triage) or "
                        "viewer (read)"},
                       {"list", "", "every user, their role and tokens"},
                       {"role NAME", "", "the user's role becomes --role R"},
                       {"remove NAME", "", "the user goes, with their sessions and tokens"},
                       {"reset NAME", "", "a new one-time password; their sessions end"},
                       {"token NAME", "", "a new API token for Authorization: Bearer"},
                       {"--scope", "S", "read or triage (resolve, ignore, assign, comment)"},
                       {"revoke-token NAME", "", "the user's tokens, or one of them"},
                       {"--id", "N", "only the token numbered N"}})},
    };
}

// Wrapped at width, each line after the first indented by indent.
void PrintWrapped(std::FILE* out, const std::string& text, size_t indent, size_t width)
{
    // Counting starts at indent although nothing has been printed: the caller must already have
    // brought the cursor to that column. Only the lines after the first get their indent from
    // here.
    size_t column = indent;
    size_t start = 0;
    // True while the current line holds no word yet. It keeps a blank from being put before the
    // first word, and keeps a word too long for any line from causing a break on an empty one:
    // such a word is printed whole, past width.
    bool first = true;
    while (start < text.size()) {
        // Only blanks separate words. A line break inside the text would count as part of a word
        // and put the column wrong, so descriptions and option texts hold none.
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        // The 1 is the blank before the word. With width 79 and the column at 70, a word of 8
        // gives 79 and stays on the line; a word of 9 gives 80 and starts the next.
        if (!first && column + 1 + word.size() > width) {
            // Printing "" in a field of indent characters yields just the blanks, and nothing for
            // an indent of 0. The field width has to be an int, hence the cast.
            std::fprintf(out, "\n%*s", static_cast<int>(indent), "");
            column = indent;
            first = true;
        }
        if (!first) {
            std::fputc(' ', out);
            ++column;
        }
        std::fputs(word.c_str(), out);
        column += word.size();
        first = false;
        // Steps over the blank. After the last word end is the text's size, so start passes it and
        // the loop ends.
        start = end + 1;
    }
    // Ends the last line. An empty text prints this line break alone.
    std::fputc('\n', out);
}

void PrintOption(std::FILE* out, const OptionHelp& option)
{
    // The head is the option's name with its placeholder, indented by two: "  --listen HOST:PORT"
    // is 20 characters long.
    std::string head = std::string("  ") + option.name;
    if (*option.value != '\0') {
        head += std::string(" ") + option.value;
    }
    std::string text = option.text;
    // The key is added before wrapping, so it flows with the text. It contains no blank and
    // therefore stays in one piece with its brackets: --console-tls-cert ends in
    // [console_tls_cert].
    if (option.setting) {
        text += " [" + SettingKey(option.name) + "]";
    }
    // The column, counted from 0, where the option texts begin. PrintFullHelp's lines of setting
    // keys begin their texts at 28 as well, so a change here would put the two out of line.
    constexpr size_t kColumn = 28;
    // At least two blanks must remain between head and text, so a head of up to 26 characters
    // shares the line. "  --listen HOST:PORT" needs 22 and is padded to 28; "
    // --console-behind-proxy yes|no" needs 33, so its text starts on the next line, after 28
    // blanks.
    if (head.size() + 2 > kColumn) {
        std::fprintf(out, "%s\n%*s", head.c_str(), static_cast<int>(kColumn), "");
    } else {
        std::fprintf(out, "%-*s", static_cast<int>(kColumn), head.c_str());
    }
    // Both branches have left the cursor at kColumn, as PrintWrapped expects. That leaves 51
    // characters a line for the text.
    PrintWrapped(out, text, kColumn, 79);
}

// Only the head of the section: PrintFullHelp prints the lines of the keys straight after it, so
// it ends with a line break and no blank line.
constexpr const char* kSettingsHelp =
    "Settings file:\n"
    "  The file --conf names holds \"key = value\" lines; blank lines and lines whose\n"
    "  first non-blank character is '#' are ignored. Keys are case-sensitive. A value\n"
    "  in double quotes keeps its blanks. Keep the file mode 0600.\n";

// Laid out by hand and written with fputs, not through PrintWrapped, which would take the line
// breaks for parts of words and lose the alignment of the columns. New lines have to be broken by
// hand too.
constexpr const char* kSignalsHelp =
    "Signals:\n"
    "  SIGTERM, SIGINT   serve and console stop: serve's /healthz answers 503 at\n"
    "                    once and it serves on for --drain-seconds (a second\n"
    "                    signal cuts that short); then what the store writer holds\n"
    "                    is written and answered, \"stopped\" and exit 0\n"
    "  SIGHUP            serve reopens its journal (after logrotate moved it)\n"
    "  SIGPIPE, SIGXFSZ  ignored: a write past a file size limit fails and is cut\n"
    "                    back, the server goes on\n";

// Ends both the help of one command and the help of all, so its wording has to hold for each
// command.
constexpr const char* kExitHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  failure (a message on stderr)\n"
    "  2  wrong usage: an unknown option or setting, a missing value\n";

}  // namespace

// The table is built at the first call and lives until the program ends. Since C++11 the
// initialisation of a local static happens once even when threads call at the same time. Nothing
// changes the vector afterwards, so references and pointers into it, such as those FindCommand
// returns, stay valid.
const std::vector<CommandHelp>& Commands()
{
    static const std::vector<CommandHelp> commands = BuildCommands();
    return commands;
}

// Compares whole names, case included: "Serve" or "serv" finds nothing and gives null, which
// callers have to check unless they ask for a row that is known to be there. The pointer belongs
// to the table and must not be freed.
const CommandHelp* FindCommand(const std::string& name)
{
    for (const CommandHelp& command : Commands()) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// Turns an option's name into its key in the settings file: --max-store-bytes becomes
// max_store_bytes. PrintOption, KnownSettingKeys and PrintFullHelp all go through here, so a key
// is spelled the same wherever it is listed.
std::string SettingKey(const std::string& optionName)
{
    // rfind with position 0 can match only at the very start, which makes it a test for the
    // prefix. The prefix has to go before the dashes are replaced, or the key would begin with two
    // underscores. A name without the prefix is taken as it is.
    std::string key = optionName.rfind("--", 0) == 0 ? optionName.substr(2) : optionName;
    for (char& c : key) {
        if (c == '-') {
            c = '_';
        }
    }
    return key;
}

// The names come in three groups: those written out below, serve's options marked as settings, and
// the alert keys. Marking an option in the serve row is enough to add its key here and to the full
// help. The list is built once, at the first call, and is shared from then on.
const std::vector<std::string>& KnownSettingKeys()
{
    static const std::vector<std::string> keys = [] {
        // The server's secrets, then what an agent's report.conf holds.
        std::vector<std::string> known = {"payload_key", "console_token", "server"};
        // The table must keep a row named serve, as the pointer is used here without a test.
        // --conf carries no mark and so gives no key: the settings file cannot name itself.
        for (const OptionHelp& option : FindCommand("serve")->options) {
            if (option.setting) {
                known.push_back(SettingKey(option.name));
            }
        }
        // Taken from the alert code's own list, so that a key added there is known here without a
        // second entry.
        const std::vector<std::string>& alertKeys = alerts::AlertSettingKeys();
        known.insert(known.end(), alertKeys.begin(), alertKeys.end());
        return known;
    }();
    return keys;
}

void PrintCommandList(std::FILE* out)
{
    std::fputs("usage: vexil-report COMMAND [OPTION]...\n\nCommands:\n", out);
    for (const CommandHelp& command : Commands()) {
        // The names are padded to 9 characters, the length of "reanalyse", the longest. A longer
        // name would push its own summary to the right, and the width would have to grow here and
        // in PrintFullHelp.
        std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
    }
    std::fputs(
        "\n\"vexil-report COMMAND --help\" tells more of one command, \"vexil-report "
        "--help\" of all.\n",
        out);
}

void PrintUsageLine(const std::string& name, std::FILE* out)
{
    // A name the table does not hold has no synopsis to show, so the list of commands is printed
    // in its place.
    const CommandHelp* command = FindCommand(name);
    if (command == nullptr) {
        PrintCommandList(out);
        return;
    }
    std::fprintf(out, "usage: vexil-report %s %s\n(vexil-report %s --help tells more)\n",
                 command->name, command->synopsis, command->name);
}

// Takes the row itself and not a name, so the caller has already looked it up and dealt with an
// unknown one.
void PrintCommandHelp(const CommandHelp& command, std::FILE* out)
{
    std::fprintf(out, "Usage: vexil-report %s %s\n", command.name, command.synopsis);
    // Indent 0, since the description starts at the left margin and its further lines do too.
    PrintWrapped(out, command.description, 0, 79);
    std::fputs("\nOptions:\n", out);
    for (const OptionHelp& option : command.options) {
        PrintOption(out, option);
    }
    // Only serve's options carry the setting mark, so only its help shows keys in brackets that
    // need explaining. The same option in another row, such as prune's --retain-days, shows none.
    // The name is a C string, hence strcmp: == would compare addresses.
    if (std::strcmp(command.name, "serve") == 0) {
        std::fputs("\n[key]: the option's key in the settings file.\n", out);
    }
    std::fputs("\n", out);
    std::fputs(kExitHelp, out);
}

// Goes through the table twice, first for the overview of names and summaries, then for each
// command's description and options. The settings file, the signals and the exit status follow, as
// they concern more than one command.
void PrintFullHelp(std::FILE* out)
{
    std::fputs(
        "Usage: vexil-report COMMAND [OPTION]...\n"
        "  or:  vexil-report COMMAND --help\n"
        "  or:  vexil-report --version\n"
        "The server side of libvexilError: receives the reports the library posts, keeps "
        "them in\na store, serves a web console over it, decodes captured bodies and "
        "kill-self cache\nfiles and reads core dumps. send and check run vexil-agent-tool, "
        "which drives the\nlibrary and checks an application's report settings.\n\nCommands:\n",
        out);
    for (const CommandHelp& command : Commands()) {
        std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
    }
    for (const CommandHelp& command : Commands()) {
        std::fprintf(out, "\nCommand %s:\n  vexil-report %s %s\n", command.name, command.name,
                     command.synopsis);
        // PrintWrapped does not indent the first line, so the two blanks are printed here and the
        // same 2 is passed as the indent of the lines that follow.
        std::fputs("  ", out);
        PrintWrapped(out, command.description, 2, 79);
        std::fputc('\n', out);
        for (const OptionHelp& option : command.options) {
            PrintOption(out, option);
        }
    }
    std::fputc('\n', out);
    std::fputs(kSettingsHelp, out);
    // These three keys are no options of serve and so have no text in the table. They are the same
    // three that KnownSettingKeys writes out, and a key added there needs a line here.
    std::fputs(
        "  payload_key               the 8-character key of the reports (decode, serve)\n"
        "  console_token             the console's token, 32 to 1024 characters\n"
        "  server                    an agent's report.conf's; accepted and not used\n",
        out);
    // These lines are made from the serve row and point back to its option instead of repeating
    // the text.
    for (const OptionHelp& option : FindCommand("serve")->options) {
        if (option.setting) {
            // Two blanks, a key padded to 25 and one more blank bring the text to column 28, level
            // with the lines written by hand around it. For --workers N the line reads "workers",
            // the padding, then "as serve --workers N". The blank before the placeholder is left
            // out when an option has none, so the line does not end in one.
            std::fprintf(out, "  %-25s as serve %s%s%s\n", SettingKey(option.name).c_str(),
                         option.name, *option.value != '\0' ? " " : "", option.value);
        }
    }
    // Unlike serve's keys, these lines are written by hand. A key added to
    // alerts::AlertSettingKeys gets into KnownSettingKeys by itself, but appears in this help only
    // once it has a line here.
    std::fputs(
        "  alert_rule                NAME: new-issue|regression|spike|kill-self-storm\n"
        "                            [kind=K,..] [app=A,..] [version=V,..] [events=N]\n"
        "                            [hosts=K] [minutes=M] [channels=mail,webhook,syslog];\n"
        "                            may be given on several lines (serve)\n"
        "  alert_mail_relay          smtp://HOST[:PORT] (STARTTLS when offered) or smtps://\n"
        "  alert_mail_from           the alerts' sender\n"
        "  alert_mail_to             their recipients, separated by ','\n"
        "  alert_mail_user           the relay's user name (then TLS is required)\n"
        "  alert_mail_password       the relay's password\n"
        "  alert_mail_ca             PEM certificates trusted for the relay (the system's)\n"
        "  alert_webhook_url         where alerts are POSTed\n"
        "  alert_webhook_body        json (the alert's JSON) or chat ({\"text\": ...})\n"
        "  alert_webhook_token       sent as a bearer token\n"
        "  alert_syslog              tcp://HOST:PORT or udp://HOST:PORT (RFC 5424)\n"
        "  alert_console_url         the console's address, for links in alerts\n"
        "  alert_timeout             seconds one delivery attempt may take (10)\n"
        "  alert_retry               seconds before the first retry (30), doubling to an hour\n"
        "  alert_attempts            attempts before an alert is given up (20)\n",
        out);
    std::fputs(
        "  Every other key is an error that names it and its line. store and blobs\n"
        "  also serve the store commands (console, import, prune, issues, events,\n"
        "  show, hosts, regroup); debuginfo and sources may be given on several lines.\n\n",
        out);
    // kSignalsHelp and kExitHelp end in a line break but not in a blank line, so the one between
    // them is printed separately.
    std::fputs(kSignalsHelp, out);
    std::fputc('\n', out);
    std::fputs(kExitHelp, out);
}

}  // namespace cli
