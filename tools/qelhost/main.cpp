// qelhost: a command-line host for the ZIRIZOD3 driver. It loads the driver
// by file name and calls QelMain exactly as a supervisory host does.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>

#include "commands.h"
#include "hostkit/friendly_address.h"
#include "platform.h"
#include "qel/version.h"

using namespace qelhost;

namespace {

const char* kAddressHelp =
    "Addresses: the driver's own text (01N007012) or the usual forms, translated with --station:\n"
    "  N7:12  N7:12/5  B3:5/7  B3/17  O0:3/1  I1:0/10  S2:1  F8:0  G9:3\n"
    "  T4:2.ACC  T4:2.PRE  T4:2/DN  C5:0.PRE  C5:0/CU  R6:1.LEN  R6:1.POS\n"
    "The data type follows from the address (bit, float, string, word) unless --type says otherwise.";

const char* kExitHelp =
    "Exit codes: 0 success, 1 refused by the driver or the controller, 2 communication failure\n"
    "(no answer, port unusable), 3 bad arguments, 4 driver or simulator could not be started.";

// A range check whose bounds the help text already states.
CLI::Validator Within(double low, double high) { return CLI::Range(low, high).description(""); }

void DriverOption(CLI::App* cmd, Options& o) {
  cmd->add_option(
         "--driver", o.driverPath,
         "Driver library to load (default: the one beside qelhost; on Linux, else the installed one)")
      ->type_name("PATH")
      ->group("Driver");
}

void OutputOptions(CLI::App* cmd, Options& o, bool csv = true) {
  auto* json = cmd->add_flag("--json", o.json, "Print JSON")->group("Output");
  if (csv) cmd->add_flag("--csv", o.csv, "Print CSV")->group("Output")->excludes(json);
}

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

void StationOption(CLI::App* cmd, Options& o) {
  cmd->add_option("--station", o.station, "Controller's station for friendly addresses, 0 to 31 (default 1)")
      ->type_name("N")
      ->check(Within(0, 31))
      ->group("Address");
}

void ConnectionOptions(CLI::App* cmd, Options& o) {
  const char* g = "Connection";
  cmd->add_option("--port", o.port,
                  "Serial port: ttyUSB0, /dev/ttyUSB0, /dev/serial/by-id/... on Linux (qelhost ports lists "
                  "them); COM1 on Windows")
      ->type_name("NAME")
      ->group(g);
  cmd->add_option("--baud", o.baud,
                  "Line speed (default 19200; at most 65535, so 57600 is the highest standard rate)")
      ->type_name("N")
      ->check([](const std::string& s) -> std::string {
        long long v = 0;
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
  cmd->add_option("--timeout", o.timeout,
                  "Reply time-out in seconds, 0.01 to 3600, sent in 10 ms units (default 1)")
      ->type_name("SECONDS")
      ->check(Within(0.01, 3600.0))
      ->group(g);
  cmd->add_option("--conn", o.connection,
                  "Connection number, 0 to 99: names the settings file qelDA3NN.int (default 1)")
      ->type_name("N")
      ->check(Within(0, 99))
      ->group(g);
  cmd->add_flag("--crc", o.crc, "Use CRC: writes the settings file with CHECKSUM=CRC")->group(g);
  cmd->add_option("--local-station", o.localStation,
                  "The driver's own station, 0 to 63: writes the settings file with STATION=N")
      ->type_name("N")
      ->check(Within(0, 63))
      ->group(g);
#ifdef _WIN32
  const char* simHelp = "Simulator on a pseudo-terminal (Linux build only; on Windows give --port)";
#else
  const char* simHelp = "Start a simulated controller (df1sim) on a pseudo-terminal and use it";
#endif
  auto* sim = cmd->add_flag("--sim", o.sim, simHelp)->group("Simulator");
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
      ->needs(sim)
      ->group("Simulator");
  cmd->add_option("--sim-random", o.simRandom,
                  "Random faults by rate, e.g. silence=1 or corrupt=0.05,nak=0.02 (see df1sim --help)")
      ->type_name("RATES")
      ->needs(sim)
      ->group("Simulator");
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  Options o;
  std::function<int()> run;
  CLI::App app{
      "qelhost: a command-line host for the ZIRIZOD3 DF1 driver. It loads the driver and calls QelMain as a\n"
      "supervisory host does: to describe the driver, check addresses, and read and write the data tables\n"
      "of SLC-class controllers on a serial line (or on a built-in simulator).",
      "qelhost"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "qelhost " QEL_VERSION_STRING, "Print the version and exit");
  app.footer(std::string(kAddressHelp) + "\n\n" + kExitHelp +
             "\n\nExamples:\n"
             "  qelhost info\n"
             "  qelhost parse T4:2.ACC\n"
             "  qelhost read N7:0 --count 10 --sim\n"
             "  qelhost read N7:0 --port ttyUSB0 --baud 19200 --crc --local-station 0\n"
             "  qelhost write N7:3 1234 --sim --verify\n"
             "  qelhost poll N7:0 T4:0.ACC B3:0/1 --port ttyUSB0 --interval 0.5\n"
             "  qelhost scan --port ttyUSB0\n"
             "  qelhost ports\n"
             "  qelhost read N7:0 --port /dev/serial/by-id/usb-FTDI_... --trace\n\n"
             "Run 'qelhost COMMAND --help' for a command's options.");

  auto* info =
      app.add_subcommand("info", "Describe the driver (operation 14): name, banner, record size, defaults");
  DriverOption(info, o);
  OutputOptions(info, o, false);
  info->footer(kExitHelp);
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
  check->add_option("--count", o.count, "Number of elements of the block")->type_name("N")->required();
  TypeOption(check, o);
  StationOption(check, o);
  DriverOption(check, o);
  OutputOptions(check, o, false);
  check->footer(kAddressHelp);
  check->callback([&] {
    run = [&] {
      o.addresses = {o.address};
      return RunCheck(o);
    };
  });

  auto* read =
      app.add_subcommand("read", "Read a value (operation 5) or a block of --count values (operation 6)");
  read->add_option("address", o.address, "Address, e.g. N7:0, F8:1, B3:0/5, T4:0.ACC, G9:0")->required();
  read->add_option("--count", o.count, "Number of consecutive elements, 1 to 1000 (default 1)")
      ->type_name("N")
      ->check(Within(1, 1000));
  TypeOption(read, o);
  StationOption(read, o);
  ConnectionOptions(read, o);
  DriverOption(read, o);
  OutputOptions(read, o);
  read->footer(std::string(kAddressHelp) + "\n" + kExitHelp +
               "\nExamples:\n  qelhost read N7:0 --count 5 --sim\n"
               "  qelhost read F8:0 --port ttyUSB0 --crc --local-station 0 --json");
  read->callback([&] {
    run = [&] {
      o.addresses = {o.address};
      return RunRead(o);
    };
  });

  auto* write = app.add_subcommand(
      "write",
      "Write a value (operation 7), or several values as a block starting at the address (operation 10)");
  write->add_option("address", o.address, "Address, e.g. N7:3, F8:0, B3:0/5, G9:0")->required();
  write
      ->add_option("values", o.values,
                   "Value(s): numbers (0x.. and 0b.. too), 0/1/on/off for bits, text for strings")
      ->required();
  write->add_flag("--verify", o.verify, "Read each value back after writing and compare");
  TypeOption(write, o);
  StationOption(write, o);
  ConnectionOptions(write, o);
  DriverOption(write, o);
  OutputOptions(write, o);
  write->footer(
      std::string(kAddressHelp) + "\n" + kExitHelp +
      "\nNegative numbers are written as they are: qelhost write N7:3 -5 --sim\n"
      "Examples:\n  qelhost write N7:3 1234 --sim --verify\n  qelhost write N7:0 1 2 3 4 --port ttyUSB0\n"
      "  qelhost write G9:0 \"HELLO\" --port COM1");
  write->callback([&] {
    run = [&] {
      o.addresses = {o.address};
      return RunWrite(o);
    };
  });

  auto* poll = app.add_subcommand(
      "poll", "Read addresses again and again: a live table on a terminal, lines otherwise");
  poll->add_option("addresses", o.addresses, "Addresses to read each round")->required();
  poll->add_option("--interval", o.interval, "Seconds between rounds (default 1)")
      ->type_name("SECONDS")
      ->check(Within(0.0, 3600.0));
  poll->add_option("--times", o.times, "Number of rounds (default: until Ctrl-C)")
      ->type_name("N")
      ->check(Within(0, 100000000));
  TypeOption(poll, o);
  StationOption(poll, o);
  ConnectionOptions(poll, o);
  DriverOption(poll, o);
  OutputOptions(poll, o);
  poll->footer(std::string(kAddressHelp) +
               "\nEach item shows its status; good and failed count the transactions so far.\n"
               "Exit code: 0 when every read succeeded, else that of the worst failure.");
  poll->callback([&] { run = [&] { return RunPoll(o); }; });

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
  scan->add_flag("--all", o.scanAll, "Go on after the first answer and list every setting that answers");
#ifndef _WIN32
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
    for (const auto* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "qelhost: unknown command '" << argv[1] << "'; run 'qelhost --help' for the commands\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  return run ? run() : kExitUsage;
}
