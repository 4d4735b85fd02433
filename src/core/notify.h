#pragma once
// Desktop notifications through the outside program "notify-send".

#include <string_view>

namespace vorrelin::core {

// Starts `notify-send -u critical <title> <body>` in the background with null
// stdio; returns at once and never reports a failure (a missing program or a
// desktop without a notification service is not the caller's concern).
void notify(std::string_view title, std::string_view body);

}  // namespace vorrelin::core
