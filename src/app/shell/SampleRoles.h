#pragma once

// The records of the sample workspace that the snapshot scenes and the capture walks address by
// their role.

#include <string_view>

namespace norl::sample {

// The customer asking to move seats to annual billing; an agent left a draft reply.
inline constexpr std::string_view draftConversation = "c-daniel";
// The investor asking for two files for the data room; her call is on the calendar.
inline constexpr std::string_view dataRoomConversation = "c-priya";
// Where the capture types a reply without sending it.
inline constexpr std::string_view replyConversation = "c-عثمان";
// What the capture snoozes.
inline constexpr std::string_view snoozeConversation = "c-jonas";
inline constexpr std::string_view investorEvent = "e-investor";
inline constexpr std::string_view workAccount = "demo-work";
inline constexpr std::string_view claudeAgent = "demo-claude";
inline constexpr std::string_view handoffInstruction =
    "Add the cap table and the Q3 churn export to the data room, then tell her it is done.";

}  // namespace norl::sample
