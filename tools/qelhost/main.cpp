// qelhost: a command-line host for the ZIRIZOD3 driver. It loads the driver
// by file name and calls QelMain exactly as a supervisory host does.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>

#include "commands.h"
#include "hostkit/friendly_address.h"
#include "hostkit/library.h"
#include "items.h"
#include "platform.h"
#include "qel/version.h"
#include "sim.h"

using namespace qelhost;

namespace {

// Shared footer text for the top-level help and the parse, check, read, write and poll commands,
// so an address form added to the translator needs naming only here.
const char* kAddressHelp =
    "Addresses: the driver's own text (01N007012) or the usual forms, translated with --station:\n"
    "  N7:12  N7:12/5  B3:5/7  B3/17  O0:3/1  I1:0/10  S2:1  F8:0  G9:3\n"
    "  T4:2.ACC  T4:2.PRE  T4:2/DN  C5:0.PRE  C5:0/CU  R6:1.LEN  R6:1.POS\n"
    "The data type follows from the address (bit, float, string, word) unless --type says otherwise.";

// The numbers are only text: main returns the kExit constants, so a change to either must be made
// in both.
const char* kExitHelp =
    "Exit codes: 0 success, 1 refused by the driver or the controller, 2 communication failure\n"
    "(no answer, port unusable), 3 bad arguments, 4 driver or simulator could not be started,\n"
    "130 stopped by Ctrl-C (the first lets the transaction in progress end, a second stops at once).";

// A range check whose bounds the help text already states.
CLI::Validator Within(double low, double high) { return CLI::Range(low, high).description(""); }

// Every command that loads the driver calls this. The ports command does not, so it has no
// --driver.
void DriverOption(CLI::App* cmd, Options& o) {
  cmd->add_option(
         "--driver", o.driverPath,
         "Driver library to load (default: the one beside qelhost; on Linux, else the installed one)")
      ->type_name("PATH")
      ->group("Driver");
}

// The info and browse commands pass csv false and offer JSON only. Where both flags exist,
// excludes makes giving them together a parse error.
void OutputOptions(CLI::App* cmd, Options& o, bool csv = true) {
  auto* json = cmd->add_flag("--json", o.json, "Print JSON")->group("Output");
  if (csv) cmd->add_flag("--csv", o.csv, "Print CSV")->group("Output")->excludes(json);
}

// The check only validates: the code ParseDataType yields is thrown away, and o.type keeps the
// text exactly as typed. CLI11 reads an empty returned string as valid, and any other string as
// the error message.
void TypeOption(CLI::App* cmd, Options& o) {
  cmd->add_option("--type", o.type, "Data type: word, bit, float, string, or a type code")
      ->type_name("TYPE")
      ->check([](const std::string& s) {
        int32_t code;
        return hostkit::ParseDataType(s, code) ? std::string()
                                               : "'" + s + "' is not word, bit, float, string or a number";
      })
      ->group("Address");
}

// This is the controller's station used to translate friendly addresses. It is not
// --local-station, the driver's own station, which allows 0 to 63.
void StationOption(CLI::App* cmd, Options& o) {
  cmd->add_option("--station", o.station, "Controller's station for friendly addresses, 0 to 31 (default 1)")
      ->type_name("N")
      ->check(Within(0, 31))
      ->group("Address");
}

// Shared by read, write, poll, dump and restore. The scan command declares its own smaller set
// instead, because it tries baud, parity and checksum itself.
void ConnectionOptions(CLI::App* cmd, Options& o) {
  const char* g = "Connection";
  cmd->add_option("--port", o.port,
                  "Serial port: ttyUSB0, /dev/ttyUSB0, /dev/serial/by-id/... on Linux (qelhost ports lists "
                  "them); COM1 on Windows")
      ->type_name("NAME")
      ->group(g);
  // A custom check rather than Within, so that a rate above 16 bits gets an explanation instead of
  // a bare range error. Example: "115200" gives v = 115200, which is over 65535, so the long
  // message is returned, and "0" fails the lower bound.
  cmd->add_option("--baud", o.baud,
                  "Line speed (default 19200; at most 65535, so 57600 is the highest standard rate)")
      ->type_name("N")
      ->check([](const std::string& s) -> std::string {
        long long v = 0;
        // catch (...) covers both invalid_argument, for text with no leading digits, and
        // out_of_range, for numbers beyond long long; both are reported as not a number.
        try {
          v = std::stoll(s);
        } catch (...) {
          return "'" + s + "' is not a number";
        }
        if (v > 65535)
          return "--baud " + s +
                 " is more than the driver can carry: its baud field is 16 bits, so 65535 at most "
                 "(57600 is the highest standard rate it can use)";
        if (v < 1) return "--baud must be at least 1";
        return "";
      })
      ->group(g);
  // description("") hides the member list in the help, since the option text already names the
  // allowed values.
  cmd->add_option("--data-bits", o.dataBits, "Data bits: 5, 6, 7 or 8 (default 8)")
      ->type_name("N")
      ->check(CLI::IsMember({5, 6, 7, 8}).description(""))
      ->group(g);
  cmd->add_option("--parity", o.parity, "none, odd, even, mark or space (default none)")
      ->type_name("PARITY")
      ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}).description(""))
      ->group(g);
  cmd->add_option("--stop-bits", o.stopBits, "1, 1.5 or 2 (default 1)")
      ->type_name("N")
      ->check(CLI::IsMember({"1", "1.5", "2"}).description(""))
      ->group(g);
  // The lower bound 0.01 s is one 10 ms unit, the smallest value the driver's time-out field can
  // carry.
  cmd->add_option("--timeout", o.timeout,
                  "Reply time-out in seconds, 0.01 to 3600, sent in 10 ms units (default 1); more below 9600 "
                  "baud, e.g. 3 at 1200 (a 116-word reply alone takes 2 s there)")
      ->type_name("SECONDS")
      ->check(Within(0.01, 3600.0))
      ->group(g);
  cmd->add_option("--conn", o.connection,
                  "Connection number, 0 to 99: names the settings file qelDA3NN.int (default 1)")
      ->type_name("N")
      ->check(Within(0, 99))
      ->group(g);
  // --crc, --bcc and --local-station only edit the connection's settings file, through
  // SettingsToWrite, which leaves the file untouched when none of them is given. --bcc excludes
  // --crc, so the two together are a parse error.
  auto* crc =
      cmd->add_flag("--crc", o.crc, "Use CRC: sets CHECKSUM=CRC in the settings file, keeping its station")
          ->group(g);
  cmd->add_flag("--bcc", o.bcc, "Use BCC: sets CHECKSUM=BCC in the settings file, keeping its station")
      ->excludes(crc)
      ->group(g);
  cmd->add_option(
         "--local-station", o.localStation,
         "The driver's own station, 0 to 63: sets STATION=N in the settings file, keeping its checksum")
      ->type_name("N")
      ->check(Within(0, 63))
      ->group(g);
  cmd->add_flag("--verbose", o.verbose,
                "Print the line settings in use (port, baud, checksum, stations) on stderr")
      ->group(g);
#ifdef _WIN32
  // On Windows the --sim flag still exists; only its help differs, telling the user to give --port
  // instead.
  const char* simHelp = "Simulator on a pseudo-terminal (Linux build only; on Windows give --port)";
#else
  const char* simHelp = "Start a simulated controller (df1sim) on a pseudo-terminal and use it";
#endif
  // Kept as a pointer so that --sim-config, --sim-fault and --sim-random can declare needs(sim)
  // and are rejected without --sim.
  auto* sim = cmd->add_flag("--sim", o.sim, simHelp)->group("Simulator");
  // Builds a validator for each option: random false checks --sim-fault's single faults, true
  // checks --sim-random's rate lists. An empty error string passes the value.
  auto simCheck = [](bool random) {
    return [random](const std::string& s) {
      std::string error;
      return CheckSimFaults(s, random, error) ? std::string() : error;
    };
  };
  // ExistingFile rejects a missing file at parse time, before the simulator or driver is started.
  cmd->add_option("--sim-config", o.simConfig, "Initial values for the simulator (lines like N7:0 = 100)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""))
      ->needs(sim)
      ->group("Simulator");
#ifdef _WIN32
  cmd->add_flag("--trace", o.trace,
                "Print the simulator's frame trace on stderr (a port's trace: Linux only)")
      ->group("Line monitor");
#else
  // Off Windows, --trace shows the port's own traffic through the frame monitor; --no-monitor
  // removes that relay, which makes --trace useless there.
  cmd->add_flag("--trace", o.trace,
                "Print every frame, acknowledgement and time-out on the line, time-stamped, on stderr")
      ->group("Line monitor");
  cmd->add_flag("--no-monitor", o.noMonitor,
                "Hand the driver the port itself: no relay through the frame monitor, so no --trace, and "
                "failures are not named from the line")
      ->group("Line monitor");
#endif
  cmd->add_option("--sim-fault", o.simFaults,
                  "Make the simulator misbehave on the next requests, one fault each: nak, enq, silence, "
                  "bad-check, wrong-tns, not-swapped, status=0x10, short, long, delay=300 (repeatable)")
      ->type_name("FAULT")
      ->check(simCheck(false))
      ->needs(sim)
      ->group("Simulator");
  cmd->add_option("--sim-random", o.simRandom,
                  "Random faults by rate, e.g. silence=1 or corrupt=0.05,nak=0.02 (see df1sim --help)")
      ->type_name("RATES")
      ->check(simCheck(true))
      ->needs(sim)
      ->group("Simulator");
}

// Used by read, poll and dump, the commands that print word values.
void WordFormatOption(CLI::App* cmd, Options& o) {
  cmd->add_option("--format", o.wordFormat,
                  "How words are shown: dec (signed in N, T, C, R files), unsigned, hex or bin (default dec)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"dec", "unsigned", "hex", "bin"}).description(""))
      ->group("Output");
}

// --count's help with the driver's own block limits, asked of it by
// operation 4 (only when help is shown, and only when the driver loads).
std::string CountHelp(int argc, char** argv) {
  std::string help =
      "Number of consecutive elements (default 1). The driver limits blocks by file type; "
      "'qelhost check ADDRESS --count N' asks it";
  // Looks at every argument, not only the first, since --help usually follows the command word.
  // Without a help flag the driver is never loaded here, so normal runs pay nothing for this help
  // text.
  bool helpShown = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    helpShown = helpShown || a == "--help" || a == "-h" || a == "--help-all";
  }
  // A local driver loaded from DefaultDriverPath, not from --driver: the help is built before
  // parsing, so --driver is not yet known.
  hostkit::Driver driver;
  std::string error;
  // If no help is asked for, or the driver fails to load, the generic text is used.
  if (!helpShown || !driver.Load(hostkit::DefaultDriverPath(), error)) return help;
  // Translates a sample address with station 1 and asks the driver for the largest block at it. A
  // translation failure gives 0, which then shows in the help.
  auto largest = [&](const char* address) {
    Item item;
    std::string why;
    if (!hostkit::TranslateAddress(address, 1, item.text, why)) return 0;
    item.dataType = item.text.dataType;
    return LargestBlock(driver, item);
  };
  // Example result: "... blocks of at most A words, B floats, C timer, counter or control
  // elements". Here A, B and C are LargestBlock's answers for N7:0, F8:0 and T4:0.ACC.
  return "Number of consecutive elements (default 1). The driver beside qelhost takes blocks of at most " +
         std::to_string(largest("N7:0")) + " words, " + std::to_string(largest("F8:0")) + " floats, " +
         std::to_string(largest("T4:0.ACC")) + " timer, counter or control elements (as operation 4 says)";
}

}  // namespace

int main(int argc, char** argv) {
  // Done first, so that even help and parse errors are printed in UTF-8 with escape sequences on
  // Windows consoles.
  PrepareConsole();
  // One Options for all commands: each command binds its options to these fields by reference, and
  // since exactly one command is parsed, fields that several commands share never conflict.
  Options o;
  // Left empty until the chosen command's callback sets it during parse. The work runs only after
  // parse has succeeded, so every argument error is reported before any port or driver is touched.
  std::function<int()> run;
  CLI::App app{
      "qelhost: a command-line host for the ZIRIZOD3 DF1 driver. It loads the driver and calls QelMain as a\n"
      "supervisory host does: to describe the driver, check addresses, and read and write the data tables\n"
      "of SLC-class controllers on a serial line (or on a built-in simulator).",
      "qelhost"};
  // Exactly one command. None, or a second one, is a parse error with a nonzero exit code,
  // reported below as a usage error.
  app.require_subcommand(1);
  // The version flag, like --help, makes parse throw a ParseError whose exit code is 0; it is
  // printed by app.exit below.
  app.set_version_flag("--version", "qelhost " QEL_VERSION_STRING, "Print the version and exit");
  app.footer(std::string(kAddressHelp) + "\n\n" + kExitHelp +
             "\n\nExamples:\n"
             "  qelhost info\n"
             "  qelhost parse T4:2.ACC\n"
             "  qelhost read N7:0 --count 10 --sim\n"
             "  qelhost read N7:0 --port ttyUSB0 --baud 19200 --crc --local-station 0\n"
             "  qelhost write N7:3 1234 --sim --verify\n"
             "  qelhost poll N7:0 T4:0.ACC B3:0/1 --port ttyUSB0 --interval 0.5\n"
             "  qelhost poll N7:0 N7:9 F8:0 T4:0.ACC --plan\n"
             "  qelhost dump N7 --port ttyUSB0 --out n7.csv\n"
             "  qelhost restore n7.csv --port ttyUSB0 --dry-run\n"
             "  qelhost scan --port ttyUSB0\n"
             "  qelhost ports\n"
             "  qelhost read N7:0 --port /dev/serial/by-id/usb-FTDI_... --trace\n\n"
             "Run 'qelhost COMMAND --help' for a command's options.");

  // info only describes the driver, so it takes no address, connection or CSV options.
  auto* info =
      app.add_subcommand("info", "Describe the driver (operation 14): name, banner, record size, defaults");
  DriverOption(info, o);
  OutputOptions(info, o, false);
  info->footer(kExitHelp);
  // Each callback only stores a lambda. The lambda captures o by reference and reads it once
  // parsing has filled it in.
  info->callback([&] { run = [&] { return RunInfo(o); }; });

  auto* parse =
      app.add_subcommand("parse", "Parse addresses (operation 3) and show the driver's ItemAddress fields");
  parse->add_option("addresses", o.addresses, "Address(es), e.g. N7:12, T4:2.ACC or 01N007012")->required();
  TypeOption(parse, o);
  StationOption(parse, o);
  DriverOption(parse, o);
  OutputOptions(parse, o);
  parse->footer(kAddressHelp);
  parse->callback([&] { run = [&] { return RunParse(o); }; });

  auto* check = app.add_subcommand(
      "check", "Ask whether a block of --count elements may start at an address (operation 4)");
  check->add_option("address", o.address, "Address, e.g. N7:0")->required();
  // Unlike read's optional --count, the block size is the whole question here, so it is required.
  check->add_option("--count", o.count, "Number of elements of the block")->type_name("N")->required();
  TypeOption(check, o);
  StationOption(check, o);
  DriverOption(check, o);
  OutputOptions(check, o);
  check->footer(kAddressHelp);
  // RunCheck reads o.addresses, so the single positional is handed over as a one-element list.
  check->callback([&] {
    run = [&] {
      o.addresses = {o.address};
      return RunCheck(o);
    };
  });

  auto* read = app.add_subcommand(
      "read", "Read values (operation 5), or blocks of --count values from each address (operation 6)");
  read->add_option("addresses", o.addresses, "Address(es), e.g. N7:0, F8:1, B3:0/5, T4:0.ACC, T4:1, G9:0")
      ->required();
  // CountHelp runs here, while the commands are being built; when help is requested, it may load
  // the driver. The count range is 1 to 1000 whatever limit the driver reports.
  read->add_option("--count", o.count, CountHelp(argc, argv))->type_name("N")->check(Within(1, 1000));
  WordFormatOption(read, o);
  TypeOption(read, o);
  StationOption(read, o);
  ConnectionOptions(read, o);
  DriverOption(read, o);
  OutputOptions(read, o);
  read->footer(std::string(kAddressHelp) + "\n" + kExitHelp +
               "\nExamples:\n  qelhost read N7:0 --count 5 --sim\n"
               "  qelhost read N7:0 F8:0 T4:1 --sim\n"
               "  qelhost read F8:0 --port ttyUSB0 --crc --local-station 0 --json");
  read->callback([&] { run = [&] { return RunRead(o); }; });

  auto* write = app.add_subcommand(
      "write",
      "Write a value (operation 7), or several values as a block starting at the address (operation 10)");
  // One start address; the values that follow are written as one value or as a block starting
  // there.
  write->add_option("address", o.address, "Address, e.g. N7:3, F8:0, B3:0/5, G9:0")->required();
  write
      ->add_option("values", o.values,
                   "Value(s): numbers (0x.. and 0b.. too), 0/1/on/off for bits, text for strings")
      ->required();
  write->add_flag("--verify", o.verify, "Read each value back after writing and compare");
  write->add_flag("--unsigned", o.unsignedWords,
                  "Take decimal words from 0 to 65535 (default -32768 to 32767)");
  write->add_flag("--allow-nonfinite", o.allowNonfinite,
                  "Take nan, inf, -inf and floats beyond +-3.4e38 (written as inf)");
  TypeOption(write, o);
  StationOption(write, o);
  ConnectionOptions(write, o);
  DriverOption(write, o);
  OutputOptions(write, o);
  write->footer(
      std::string(kAddressHelp) + "\n" + kExitHelp +
      "\nWords: decimal -32768 to 32767; a 16-bit pattern as 0x9C40 or 0b1001110001000000; 0 to 65535\n"
      "with --unsigned. Floats must be finite and within +-3.4e38 unless --allow-nonfinite.\n"
      "Negative numbers and -inf are written as they are: qelhost write N7:3 -5 --sim\n"
      "Examples:\n  qelhost write N7:3 1234 --sim --verify\n  qelhost write N7:0 1 2 3 4 --port ttyUSB0\n"
      "  qelhost write G9:0 \"HELLO\" --port COM1");
  // Same hand-over as check: RunWrite gets the one address in o.addresses.
  write->callback([&] {
    run = [&] {
      o.addresses = {o.address};
      return RunWrite(o);
    };
  });

  auto* poll = app.add_subcommand("poll",
                                  "Read addresses round after round in planned block reads: a view that fits "
                                  "the terminal, lines otherwise");
  poll->add_option("addresses", o.addresses, "Addresses to read each round")->required();
  // An interval of 0 is allowed: rounds then follow each other with no pause.
  poll->add_option("--interval", o.interval, "Seconds between rounds (default 1)")
      ->type_name("SECONDS")
      ->check(Within(0.0, 3600.0));
  poll->add_option("--times", o.times, "Number of rounds (default: until Ctrl-C)")
      ->type_name("N")
      ->check(Within(0, 100000000));
  poll->add_flag("--plan", o.plan,
                 "Print how the items are grouped into block reads, with the estimated round time and the "
                 "time of reading them one by one, and stop");
  poll->add_option("--log", o.logFile, "Append one CSV row per read to FILE (UTC ISO-8601 time stamps)")
      ->type_name("FILE.csv")
      ->group("Output");
  poll->add_flag("--log-on-change", o.logOnChange, "Log a row only when an item's value or status changes")
      ->group("Output");
  WordFormatOption(poll, o);
  TypeOption(poll, o);
  StationOption(poll, o);
  ConnectionOptions(poll, o);
  DriverOption(poll, o);
  OutputOptions(poll, o);
  poll->footer(
      std::string(kAddressHelp) +
      "\nThe items are read in as few block reads as the line's cost model finds cheapest (see --plan);\n"
      "a block the controller refuses is split so that one bad item does not fail its neighbours, and\n"
      "a refused item is tried again every 10 rounds. Each item shows its value (the last good one and\n"
      "its age when a read fails), its status, its good and failed reads, the failures in a row\n"
      "(retries) and the time its last transaction took (ms). A port that disappears (USB adapter\n"
      "pulled out) is opened again, waiting 1, 2, 4, then 8 s between tries.\n"
      "Ctrl-C stops after the transaction in progress; a second Ctrl-C stops at once (exit code 130).\n"
      "Exit code: 0 when every read succeeded, else that of the worst failure.");
  poll->callback([&] { run = [&] { return RunPoll(o); }; });

  // scan has no --baud, --parity or checksum options of its own, since it tries them. Its
  // --timeout is stored in o.scanTimeout, not o.timeout, with a 60 s ceiling; ScanTimeoutSeconds
  // uses it only when above 0.
  auto* scan = app.add_subcommand(
      "scan", "Find how the controller on a line is set up: baud rate, parity, checksum and station");
  scan->add_option("--port", o.port, "Serial port to probe")->type_name("NAME")->group("Connection");
  scan->add_option("--stations", o.stations, "Stations to try, most likely first (default 1,0,2-31)")
      ->type_name("LIST");
  scan->add_option("--bauds", o.bauds, "Baud rates to try (default 19200,9600,38400,4800,2400,1200)")
      ->type_name("LIST");
  scan->add_option("--timeout", o.scanTimeout,
                   "Reply time-out in seconds, 0.01 to 60 (default: short, by baud rate)")
      ->type_name("SECONDS")
      ->check(Within(0.01, 60.0));
  scan->add_option("--conn", o.connection, "Connection number for the settings file, 0 to 99 (default 1)")
      ->type_name("N")
      ->check(Within(0, 99));
  scan->add_option("--local-station", o.localStation, "The driver's own station, 0 to 63 (default 0)")
      ->type_name("N")
      ->check(Within(0, 63));
  // Without --all the scan stops at the first setting that answers.
  scan->add_flag("--all", o.scanAll, "Go on after the first answer and list every setting that answers");
#ifndef _WIN32
  // Here --station and --crc describe the simulated controller, although they bind the same
  // o.station and o.crc fields as the connection options; needs(scanSim) rejects them without
  // --sim.
  auto* scanSim = scan->add_flag("--sim", o.sim, "Probe a simulated controller instead")->group("Simulator");
  scan->add_option("--station", o.station, "Station of the simulated controller, 0 to 31 (default 1)")
      ->type_name("N")
      ->check(Within(0, 31))
      ->needs(scanSim)
      ->group("Simulator");
  scan->add_flag("--crc", o.crc, "The simulated controller uses CRC")->needs(scanSim)->group("Simulator");
  scan->add_option("--sim-random", o.simRandom, "Random faults of the simulator, e.g. silence=1")
      ->needs(scanSim)
      ->group("Simulator");
  scan->add_flag("--trace", o.trace, "Print the simulator's frame trace on stderr")
      ->needs(scanSim)
      ->group("Simulator");
#endif
  DriverOption(scan, o);
  scan->footer(
      "Tries parity none and even, CRC and BCC (through a settings file in a temporary folder), and\n"
      "stations, at each baud rate, reading the first word of the status file (S2:0). Prints its progress\n"
      "and the settings that answered. Exit code 0 when something answered, 2 when nothing did.");
  scan->callback([&] { run = [&] { return RunScan(o); }; });

  // The positional is stored in o.address and --out in o.file. In restore, o.file holds the CSV to
  // read, so o.file is the CSV path in both commands.
  auto* dump =
      app.add_subcommand("dump", "Save a data-table file (N7, F8:0-49, B3, T4 ...) to CSV, read by blocks");
  dump->add_option("file", o.address, "The file or range: N7, N7:10-19, F8:0-49, B3, T4")->required();
  dump->add_option("--out", o.file, "CSV file to write (default: standard output)")->type_name("FILE.csv");
  WordFormatOption(dump, o);
  StationOption(dump, o);
  ConnectionOptions(dump, o);
  DriverOption(dump, o);
  dump->footer(
      "A whole file reads up to its last element: the reads stop at the first element the controller\n"
      "refuses. Columns: address,value (timers, counters and controls: one row per word, .CTL, .PRE, .ACC\n"
      "or .LEN, .POS). 'qelhost restore' takes the same CSV back.\n"
      "Example: qelhost dump N7 --port ttyUSB0 --out n7.csv");
  dump->callback([&] { run = [&] { return RunDump(o); }; });

  auto* restore =
      app.add_subcommand("restore", "Write a CSV made by dump back to the controller, showing what changes");
  restore->add_option("file", o.file, "CSV file written by dump (address,value)")->required();
  // --yes skips the confirmation; --dry-run writes nothing at all.
  restore->add_flag("--yes", o.yes, "Write without asking");
  restore->add_flag("--dry-run", o.dryRun, "Show the differences only; write nothing");
  restore->add_flag("--unsigned", o.unsignedWords, "Take decimal words from 0 to 65535");
  restore->add_flag("--allow-nonfinite", o.allowNonfinite, "Take nan, inf and floats beyond +-3.4e38");
  StationOption(restore, o);
  ConnectionOptions(restore, o);
  DriverOption(restore, o);
  restore->footer(
      "Reads the current values first, in the block reads poll would plan, and lists every address whose\n"
      "value differs (address, now, CSV); then asks before writing them (or writes at once with --yes).\n"
      "Unchanged values are not written; neighbouring words and floats of a file go as block writes\n"
      "(a block the controller refuses is written value by value).\n"
      "Example: qelhost restore n7.csv --port ttyUSB0 --dry-run");
  restore->callback([&] { run = [&] { return RunRestore(o); }; });
  // ports touches neither the driver nor a connection, so it takes only the output options.
  auto* ports =
      app.add_subcommand("ports", "List the serial devices: who holds them, whether you may open them");
  ports->add_flag("--all", o.portsAll, "Also ttyS devices without hardware behind them");
  OutputOptions(ports, o);
  ports->footer(
      "Lists /dev/ttyS* (with hardware), ttyUSB* and ttyACM*, the /dev/serial/by-id names that point at "
      "them,\n"
      "the processes that have them open, and whether you may open them (else the group to join).\n"
      "Give the port or its by-id path to --port.");
  ports->callback([&] { run = [&] { return RunPorts(o); }; });

#ifdef _WIN32
  // Only built on Windows, so on Linux "browse" is an unknown command.
  auto* browse =
      app.add_subcommand("browse", "Show the driver's address dialog (operation 16) and print the address");
  DriverOption(browse, o);
  OutputOptions(browse, o, false);
  browse->callback([&] { run = [&] { return RunBrowse(o); }; });
#endif

  app.set_help_all_flag("--help-all", "Show the help of every command");
  // CLI11 would only say that a command is missing; name the word it did not know.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    // An empty filter returns every registered command. Only argv[1] is checked, so arguments that
    // start with an option skip this test and are left to CLI11.
    for (const auto* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "qelhost: unknown command '" << argv[1] << "'; run 'qelhost --help' for the commands\n";
      return kExitUsage;
    }
  }
  // "-inf" and "-nan" look like short options to CLI11 ("-5" does not): for
  // write, they are marked so that they pass as values, and unmarked there.
  std::vector<std::string> args(argv, argv + argc);
  // The marking applies only when the command word is exactly argv[1]; every argument, the program
  // name included, passes through MarkNegativeWord.
  if (argc > 1 && std::string(argv[1]) == "write")
    for (auto& a : args) a = MarkNegativeWord(a);
  // Pointers into the strings of args, so args must stay alive and unchanged until parse returns.
  std::vector<char*> marked;
  for (auto& a : args) marked.push_back(a.data());
  try {
    // The chosen command's callback runs inside parse and sets run.
    app.parse(static_cast<int>(marked.size()), marked.data());
  } catch (const CLI::ParseError& e) {
    // Exit code 0 marks the flags that ask for output rather than work; app.exit prints the help
    // or the version.
    if (e.get_exit_code() == 0) {
      app.exit(e);  // --help, --help-all, --version
      return kExitOk;
    }
    // Which command the mistake is in, and where its options are told.
    std::string command;
    // Without a filter, get_subcommands lists only the commands that were parsed. It is empty when
    // the error came before any command word matched, and the message then names plain qelhost.
    for (const auto* sub : app.get_subcommands()) command = sub->get_name();
    const std::string name = command.empty() ? "qelhost" : "qelhost " + command;
    std::cerr << name << ": " << e.what() << "\nrun '" << name << " --help' for its options and examples\n";
    return kExitUsage;
  }
  // Defensive: a successful parse always runs one callback, since a command is required.
  if (!run) return kExitUsage;
  // Installed only now, so Ctrl-C during parsing or help still ends the program in the default
  // way.
  CatchInterrupt();
  const int rc = run();
  // An interrupt overrides the command's own result, even a success, so a stopped run always ends
  // with the interrupt code.
  if (Interrupted()) return kExitInterrupted;
  return rc;
}
