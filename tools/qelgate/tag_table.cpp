/*
 * Builds the tag table from the configuration, in the order line, controller, tag. Each line gets
 * one LineStats and each controller one ControllerStatus. A tag gets a TagInfo only when its
 * address translates and the driver's Parse returns QEL_OK. Each bad address is reported to the
 * reader at its place and that tag is skipped, so one run collects every error. The result is only
 * usable when the function returns true.
 */
#include "tag_table.h"

#include "hostkit/values.h"

namespace qelgate {

bool BuildTagTable(const GatewayConfig& config, const kit::Driver& driver, ConfigReader& reader,
                   TagTable& table) {
  // Clears the table first, so a rebuild leaves no entries from an earlier call.
  table = TagTable{};
  for (size_t l = 0; l < config.lines.size(); ++l) {
    const LineConfig& line = config.lines[l];
    LineStats stats;
    stats.name = line.name;
    stats.port = line.port;
    table.lines.push_back(stats);
    for (const auto& controller : line.controllers) {
      ControllerStatus status;
      status.name = controller.name;
      status.line = line.name;
      status.station = controller.station;
      // Counts controllers across all lines. This index matches TagInfo.controllerIndex and the
      // order of the cache's controllers.
      const size_t controllerIndex = table.controllers.size();
      table.controllers.push_back(status);
      for (const auto& tag : controller.tags) {
        TagInfo info;
        // The id is taken from the table's size before the push. Skipped tags therefore use up no
        // id, and each id equals the tag's index in tags.
        info.id = table.tags.size();
        info.name = tag.name;
        info.controller = controller.name;
        info.line = line.name;
        info.lineIndex = l;
        info.controllerIndex = controllerIndex;
        info.station = controller.station;
        info.address = tag.address;
        info.every = tag.every;
        info.deadband = tag.deadband;
        info.writable = tag.writable;
        info.stringLength = tag.length;
        info.sourceLine = tag.place.line;
        info.sourceColumn = tag.place.column;
        kit::AddressText text;
        std::string error;
        if (!kit::TranslateAddress(tag.address, controller.station, text, error)) {
          reader.Error(tag.addressPlace, error);
          continue;
        }
        info.driverText = text.driverText;
        info.dataType = text.dataType;
        const int32_t result = driver.Parse(text.driverText, text.dataType, info.parsed);
        if (result != QEL_OK) {
          reader.Error(tag.addressPlace, "the driver refuses the address '" + tag.address + "' (as " +
                                             text.driverText + ", result " + std::to_string(result) + ")");
          continue;
        }
        // The kind is decided in this order: the string data type first, then a parsed bit number,
        // then a 32-bit element as a float, and otherwise a word.
        if (info.dataType == QEL_TYPE_STRING)
          info.kind = TagKind::kString;
        else if (info.parsed.bit != QEL_NO_BIT)
          info.kind = TagKind::kBit;
        else if (info.parsed.elementWidth == 32)
          info.kind = TagKind::kFloat;
        else
          info.kind = TagKind::kWord;
        // Set for every kind, although only words use it.
        info.isSigned = hostkit::SignedWords(static_cast<char>(info.parsed.fileType));
        // A deadband on a bit or string is an error, but the tag is still added. The false return
        // comes from the reader's error.
        if (tag.deadband > 0 && (info.kind == TagKind::kBit || info.kind == TagKind::kString))
          reader.Error(tag.place,
                       "a deadband is for numbers; tag '" + tag.name + "' is a " + KindName(info.kind));
        table.tags.push_back(std::move(info));
      }
    }
  }
  // True only when the reader holds no error.
  return reader.ok();
}

}  // namespace qelgate
