/*
 * Builds the notify-send argument list and hands it to spawnDetached, discarding its result.
 */
#include "core/notify.h"

#include <string>

#include "core/child.h"

namespace vorrelin::core {

void notify(std::string_view title, std::string_view body) {
    (void)spawnDetached({"notify-send", "-u", "critical", std::string(title), std::string(body)});
}

}  // namespace vorrelin::core
