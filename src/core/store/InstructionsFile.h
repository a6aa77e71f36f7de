#pragma once

// The owner's instructions for agents: a Markdown file, INSTRUCTIONS.md, beside the owner's store
// (always in NorlStore::defaultDirectory(), wherever the open store lives). Nothing is cached:
// every call goes to the file.

#include <filesystem>
#include <string>
#include <string_view>

namespace norl {

struct InstructionsFile {
  static constexpr std::string_view fileName = "INSTRUCTIONS.md";

  // The text a new installation starts with.
  static constexpr std::string_view defaultText =
      "# How I handle mail\n"
      "\n"
      "Norl answers one question for every conversation: whose turn is it.\n"
      "- Your turn: someone waits on me. A question, a request, a deadline.\n"
      "- Their turn: I wrote last and wait on someone.\n"
      "- Nothing to do: nobody is asking. Newsletters, offers, receipts, automatic mail.\n"
      "- Done: handled. Done conversations are archived.\n"
      "\n"
      "When you sort a conversation, give me a reason in one short sentence. For Your turn, add "
      "an action label of three or four words, like \"Send the cap table\".\n"
      "\n"
      "## What you may send\n"
      "\n"
      "Send replies when the answer is clear and the stakes are low. Otherwise leave a draft and "
      "say why in the reason, when the reply:\n"
      "- commits to money, a price, a discount or a refund,\n"
      "- commits to a date or a deadline I have not confirmed,\n"
      "- touches a contract, a legal term or personal data,\n"
      "- is personal, or you are unsure.\n"
      "\n"
      "Write short, plain replies in my voice. Never invent facts. When a needed file or fact "
      "cannot be found, leave the reply to me.\n";

  // NorlStore::defaultDirectory() / "INSTRUCTIONS.md".
  [[nodiscard]] static std::filesystem::path path();
  // The file's text; the default text when it cannot be read or is not UTF-8. Never throws, and
  // creates no folder.
  [[nodiscard]] static std::string read();
  // Replaces the file's text atomically (a reader sees the old or the new text, never a part,
  // and a crash leaves one of them). Throws std::filesystem::filesystem_error.
  static void write(std::string_view text);
  // Writes the default text when nothing exists at path(); an existing file, even an empty
  // one, is left alone. Never throws.
  static void ensureExists();
};

}  // namespace norl
