#pragma once

// What one output line of an agent program means for its hand-off. Claude Code ("stream-json")
// and Codex ("exec --json") both write one JSON object per line; the two stateless parsers turn
// such a line into events: steps for the step list, agent text, the tools the agent was refused,
// the run's result and errors. A line that is not JSON, or carries nothing of interest, gives none.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norl {

struct HandoffEvent {
  enum class Case { step, progress, text, denied, result, error };

  Case which = Case::step;
  std::string text;                       // step, progress, text, error
  std::vector<std::string> names;         // denied: the refused tools in plain words
  bool success = false;                   // result
  std::optional<std::string> resultText;  // result

  [[nodiscard]] static HandoffEvent step(std::string t) { return of(Case::step, std::move(t)); }
  [[nodiscard]] static HandoffEvent progress(std::string t) {
    return of(Case::progress, std::move(t));
  }
  [[nodiscard]] static HandoffEvent textOf(std::string t) { return of(Case::text, std::move(t)); }
  [[nodiscard]] static HandoffEvent denied(std::vector<std::string> names) {
    HandoffEvent e = of(Case::denied, {});
    e.names = std::move(names);
    return e;
  }
  [[nodiscard]] static HandoffEvent result(bool success, std::optional<std::string> text) {
    HandoffEvent e = of(Case::result, {});
    e.success = success;
    e.resultText = std::move(text);
    return e;
  }
  [[nodiscard]] static HandoffEvent error(std::string t) { return of(Case::error, std::move(t)); }

  friend bool operator==(const HandoffEvent&, const HandoffEvent&) = default;

 private:
  static HandoffEvent of(Case c, std::string t) {
    HandoffEvent e;
    e.which = c;
    e.text = std::move(t);
    return e;
  }
};

// Agent text as an event: progress for one short paragraph (at most 200 characters), text for
// anything longer; nothing for blank text. The event carries the trimmed text.
[[nodiscard]] std::optional<HandoffEvent> textEvent(std::string_view text);

// Plain words for tool calls.
struct StepWords {
  // Norl's own tools by name ("save_draft" -> "Wrote a draft").
  [[nodiscard]] static const std::map<std::string, std::string, std::less<>>& norl();
  // A tool name as Claude Code reports it ("mcp__norl__save_draft", "Bash").
  [[nodiscard]] static std::string describe(std::string_view claudeTool);
  // A server's tool: Norl's own words for Norl's tools, else "Used server: tool name".
  [[nodiscard]] static std::string describe(std::string_view server, std::string_view tool);
};

struct ClaudeStreamParser {
  [[nodiscard]] static std::vector<HandoffEvent> parse(std::string_view line);
};

struct CodexStreamParser {
  [[nodiscard]] static std::vector<HandoffEvent> parse(std::string_view line);
  // The message inside a JSON error body, else the text unchanged.
  [[nodiscard]] static std::string plain(std::string_view message);
};

}  // namespace norl
