// Port-open failures in words: the probe's findings as a table (permission
// and the like cannot be staged as root), real probes of a missing path, a
// regular file, a folder and a pseudo-terminal held by another process; the
// settings file the driver refuses.
#include "hostkit/port_diagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "hostkit/port_link.h"
#include "hostkit/serial_ports.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

using hostkit::PortProbe;

// This probe describes a present character device of group dialout, with every other finding at
// its default. FindingsInWords expects no problem text for it, so each case below changes only the
// fields it is about.
PortProbe Device() {
  PortProbe p;
  p.name = "ttyUSB0";
  p.path = "/dev/ttyUSB0";
  p.exists = p.isCharDevice = true;
  p.group = "dialout";
  return p;
}

TEST(PortDiagnosis, FindingsInWords) {
  struct Case {
    const char* name;
    PortProbe probe;
    std::string words;
  };
  // A case passes when its words appear anywhere in the description, so each case checks one
  // clause and not the whole text.
  std::vector<Case> cases;
  {
    PortProbe p = Device();
    p.exists = false;
    // The missing-device text lists these names in order, separated by commas.
    p.similarDevices = {"ttyUSB1", "ttyS0"};
    cases.push_back({"missing", p,
                     "there is no device /dev/ttyUSB0 (a USB adapter that is unplugged has none); "
                     "serial devices here: ttyUSB1, ttyS0"});
  }
  {
    PortProbe p = Device();
    p.openErrno = EACCES;
    cases.push_back(
        {"no permission", p,
         "permission denied on /dev/ttyUSB0: it belongs to group dialout; join it with 'sudo usermod "
         "-aG dialout $USER' and log in again"});
    // The open still fails with EACCES. Setting userInGroup is expected to bring the advice to log
    // in again after joining the group.
    p.userInGroup = true;
    cases.push_back({"no permission, in the group", p, "you joined the group after you logged in"});
  }
  {
    PortProbe p = Device();
    p.locked = true;
    p.holders = {{4242, "minicom"}};
    cases.push_back(
        {"held", p, "/dev/ttyUSB0 is in use by another program: process 4242 (minicom) has it open"});
    // When the port is locked but no holder is known, the text advises running the ports command
    // as root to find the holder.
    p.holders.clear();
    cases.push_back({"held by someone unseen", p, "run 'sudo qelhost ports' to see which process holds it"});
    p.locked = false;
    p.openErrno = EBUSY;
    // With no lock, an EBUSY from open is still reported as use by another program, even when
    // running as root.
    p.runningAsRoot = true;
    cases.push_back({"busy", p, "/dev/ttyUSB0 is in use by another program"});
  }
  {
    PortProbe p = Device();
    p.openErrno = ENXIO;
    cases.push_back({"no hardware", p, "exists but does not respond"});
  }
  {
    PortProbe p = Device();
    p.isCharDevice = false;
    p.isRegularFile = true;
    cases.push_back({"regular file", p, "/dev/ttyUSB0 is a regular file, not a serial device"});
  }
  {
    PortProbe p = Device();
    // A character device that is not a terminal is told apart from a regular file.
    p.isTerminal = false;
    cases.push_back({"not a terminal", p, "is not a serial device: it takes no line settings"});
  }
  {
    PortProbe p = Device();
    // Each refused setting is named in the text, followed by a note in brackets on what the device
    // can do instead.
    p.refusedSettings = {"14400 baud"};
    cases.push_back({"baud", p, "/dev/ttyUSB0 cannot do 14400 baud (the rates a serial device takes"});
    p.refusedSettings = {"1.5 stop bits"};
    cases.push_back({"stop bits", p, "cannot do 1.5 stop bits (a serial device on this system has 1 or 2"});
    p.refusedSettings = {"mark parity"};
    cases.push_back({"parity", p, "cannot do mark parity (this device has no mark or space parity"});
  }
  for (const Case& c : cases) {
    const std::string text = hostkit::DescribePortProblem(c.probe);
    EXPECT_NE(text.find(c.words), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(hostkit::DescribePortProblem(Device()), "");
}

TEST(PortDiagnosis, ProbesWhatIsThere) {
  qel::test::TempDir dir;
  dir.Write("plain", "not a port");
  const hostkit::ProbeLine line;
  EXPECT_NE(
      hostkit::DescribePortProblem(hostkit::ProbePort(dir.File("plain"), line)).find("is a regular file"),
      std::string::npos);
  EXPECT_NE(hostkit::DescribePortProblem(hostkit::ProbePort(dir.path(), line)).find("is a folder"),
            std::string::npos);
  // A bare name is looked up under /dev, as the expected text shows.
  EXPECT_NE(hostkit::DescribePortProblem(hostkit::ProbePort("ttyQELNONE9", line))
                .find("there is no device /dev/ttyQELNONE9"),
            std::string::npos);
  // /dev/null is a character device but not a terminal.
  EXPECT_NE(hostkit::DescribePortProblem(hostkit::ProbePort("/dev/null", line)).find("not a serial device"),
            std::string::npos);

  qel::test::Pty pty;
  ASSERT_TRUE(pty.ok());
  hostkit::ProbeLine odd = line;
  odd.baud = 14400;
  EXPECT_NE(
      hostkit::DescribePortProblem(hostkit::ProbePort(pty.portName(), odd)).find("cannot do 14400 baud"),
      std::string::npos);
  odd = line;
  // The pty refuses this stop-bits setting, and the text names it as 1.5 stop bits.
  odd.stopBits = 1;
  EXPECT_NE(hostkit::DescribePortProblem(hostkit::ProbePort(pty.portName(), odd)).find("1.5 stop bits"),
            std::string::npos);
  // The default line settings on a pty raise no problem.
  EXPECT_EQ(hostkit::DescribePortProblem(hostkit::ProbePort(pty.portName(), line)), "");

  // Another process holds the port, locked as the driver locks it.
  int ready[2];
  // The parent waits on this pipe until the child has opened and locked the pty. Probing before
  // then would find the port free.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    // The child takes an exclusive non-blocking flock, signals through the pipe, and then pauses,
    // keeping the lock until it is killed.
    flock(fd, LOCK_EX | LOCK_NB);
    (void)!write(ready[1], "x", 1);
    pause();
    // _exit ends the child without running the test framework's exit handlers.
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const std::string held = hostkit::DescribePortProblem(hostkit::ProbePort(pty.portName(), line));
  EXPECT_NE(held.find("is in use by another program: process " + std::to_string(child)), std::string::npos)
      << held;

  // The ports list finds it by its stable name, held by the child.
  qel::test::TempDir dev;
  // The temporary folder stands in for /dev. The by-id link is relative, so "../../ttyUSB3"
  // resolves from serial/by-id back to the ttyUSB3 link and then to the pty.
  std::filesystem::create_symlink(pty.path(), dev.File("ttyUSB3"));
  std::filesystem::create_directories(dev.File("serial/by-id"));
  std::filesystem::create_symlink("../../ttyUSB3", dev.File("serial/by-id/usb-Test_Adapter-port0"));
  const auto ports = hostkit::ListSerialPorts(dev.path());
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].name, "ttyUSB3");
  ASSERT_EQ(ports[0].byId.size(), 1u);
  EXPECT_EQ(ports[0].byId[0], dev.File("serial/by-id/usb-Test_Adapter-port0"));
  ASSERT_FALSE(ports[0].holders.empty());
  EXPECT_EQ(ports[0].holders[0].pid, child);
  EXPECT_TRUE(ports[0].mayOpen);
  // Killing and reaping the child closes its descriptor, which releases the lock.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// The probe as a user without access: a child that drops root for nobody.
TEST(PortDiagnosis, PermissionNamesTheGroupToJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  qel::test::Pty pty;
  ASSERT_TRUE(pty.ok());
  // A device of group dialout that its group may open, as a USB adapter is.
  const group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout here";
  // The pty is given to root and group dialout with mode 0660, so only that group may open it
  // besides root.
  ASSERT_EQ(chown(pty.path().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(pty.path().c_str(), 0660), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // Supplementary groups are dropped first, then the group ID, then the user ID. setgid would
    // fail once root's user ID was gone. Any failure exits with 1, which the parent's status check
    // catches.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const std::string text = hostkit::DescribePortProblem(hostkit::ProbePort(pty.portName(), {}));
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  // The parent closes its own write end so the read loop sees end of file once the child exits.
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // An exit status of 0 shows that the privileges were dropped and the probe ran as that user.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string group = "dialout";
  EXPECT_NE(text.find("permission denied on " + pty.path() + ": it belongs to group " + group +
                      "; join it with 'sudo usermod -aG " + group + " $USER'"),
            std::string::npos)
      << text;
}

TEST(PortNames, DevPrefixesAndLinks) {
  // A /dev/ prefix is stripped and a bare name is kept. A path in a subfolder of /dev, or a name
  // as long as ttyUSB012345, gives an empty name.
  EXPECT_EQ(hostkit::ShortPortName("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(hostkit::ShortPortName("ttyS0"), "ttyS0");
  EXPECT_EQ(hostkit::ShortPortName("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"), "");
  EXPECT_EQ(hostkit::ShortPortName("/dev/ttyUSB012345"), "");
  std::string linkName;
  {
    // The link gets a short name, no longer than kDriverPortNameMax, that points at the long by-id
    // path. The inner scope ends the object's life before the check below.
    hostkit::PortLink link;
    std::string error;
    ASSERT_TRUE(link.Make("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", error)) << error;
    linkName = link.name();
    EXPECT_LE(linkName.size(), hostkit::kDriverPortNameMax);
    EXPECT_EQ(std::filesystem::read_symlink(linkName), "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0");
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::symlink_status(linkName)));  // removed with the object
}

TEST(SettingsFileProblem, NamesTheFileAndWhatIsWrong) {
  qel::test::TempDir dir;
  // The station number picks the file, as with qelDA301.int for station 1 here and qelDA304.int
  // for station 4.
  EXPECT_EQ(hostkit::SettingsFileProblem(dir.path(), 1), "");  // missing: the driver's defaults
  dir.Write("qelDA301.int", "CHECKSUM=CRC\n");
  EXPECT_NE(hostkit::SettingsFileProblem(dir.path(), 1).find("qelDA301.int has no STATION line"),
            std::string::npos);
  dir.Write("qelDA302.int", "STATION=1");
  EXPECT_NE(hostkit::SettingsFileProblem(dir.path(), 2).find("ends in a STATION line without a line feed"),
            std::string::npos);
  // Lower case and spaces around the equals sign are accepted.
  dir.Write("qelDA303.int", "station = 5\nCHECKSUM=CRC\n");
  EXPECT_EQ(hostkit::SettingsFileProblem(dir.path(), 3), "");
  // A STATION line with a two-digit value passes without a line feed, while a STATION line with a
  // one-digit value does not.
  dir.Write("qelDA304.int", "STATION=10");  // long enough to count without a line feed
  EXPECT_EQ(hostkit::SettingsFileProblem(dir.path(), 4), "");
}

}  // namespace
