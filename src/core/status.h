#pragma once
// The line protocol on standard output that the desktop application reads:
// "STATUS online", "STATUS offline", "SESSIONS n" and the ready banner.
// Every line reaches stdout in one write(2), unbuffered, so lines written by
// different threads never mix.

#include <string>
#include <string_view>

namespace vorrelin::core {

// Writes line followed by a line feed in one write.
void writeStatusLine(std::string_view line);

// hostID in three groups of three ("123 456 789") when it is 9 bytes long,
// unchanged otherwise.
std::string displayedID(std::string_view hostID);

// The six lines of the ready banner, each ended by a line feed.
std::string bannerText(std::string_view hostID, std::string_view sessionPassword);

// {"id":…,"pass":…}, compact, no trailing line feed.
std::string idFileContent(std::string_view hostID, std::string_view sessionPassword);

// Writes the ID file through its ".tmp" twin; does nothing for an empty path;
// failures are silent.
void writeIDFile(const std::string& idFilePath, std::string_view hostID,
                 std::string_view sessionPassword);

// The banner on stdout, then the ID file.
void printReady(const std::string& idFilePath, std::string_view hostID,
                std::string_view sessionPassword);

}  // namespace vorrelin::core
