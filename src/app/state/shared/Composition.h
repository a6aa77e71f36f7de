#pragma once

// What an input method is composing in the focused field (pinyin's letters not yet chosen, a
// dead key's accent) belongs to what the owner wrote: a send takes it in first.

namespace norl {

// Commits the focused field's composition: through the input method's own commit, else, where the
// input method cannot (or there is none), as typed, the input method then forgetting it so it
// never comes twice. Nothing when nothing is composed.
void commitComposition();

}  // namespace norl
