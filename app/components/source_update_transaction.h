#pragma once
// The transaction folder `.mivora-src-update` beside the assistant's `src` and the
// resolution that brings an interrupted change of `src` back to one consistent tree.
//
// A transaction creates the folder (non-recursively), stages the new tree as `next` in it,
// renames `src` to `old` and `next` to `src`, starts the assistant on the new tree and only
// once it runs writes the marker `committed` ("ok"); a last resolution removes `old` and the
// folder. Whatever point a crash interrupts, the resolution restores the previous tree
// (before the marker) or keeps the new one (from the marker on).

#include <filesystem>

#include "app/components/runtime_fs.h"
#include "base/result.h"

namespace quelto::app::components {

// Settles the transaction folder in `root`, checking each entry with
// path_exists_without_link (a link anywhere it looks is refused and changes nothing):
// - no transaction folder: nothing to do;
// - no `old`: the swap never began; the folder is removed with whatever it holds;
// - `old` and `committed`: the new `src` is final; `old` is removed, then the folder;
// - `old` without `committed`: roll back; a present `src` goes to `failed`, `old` back to
//   `src`, and the folder is removed with the rejected tree.
// The first failure ends it and leaves the folders as they are for the next attempt.
base::Result<void> resolve_source_update_transaction(const std::filesystem::path& root);
// The same with every removal and move through `fs`, as the fixed runtime's transaction and
// recovery run it.
base::Result<void> resolve_source_update_transaction(const std::filesystem::path& root, RuntimeFs& fs);

}  // namespace quelto::app::components
