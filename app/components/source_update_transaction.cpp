/*
 * Resolves the transaction by which entries exist, checked in order: the folder, `old`,
 * `committed`, then `src`.
 */
#include "app/components/source_update_transaction.h"

#include "app/components/source_patch_rules.h"
#include "app/components/source_tree.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

base::Result<void> resolve_source_update_transaction(const fs::path& root) {
  RuntimeFs real;
  return resolve_source_update_transaction(root, real);
}

base::Result<void> resolve_source_update_transaction(const fs::path& root, RuntimeFs& seam) {
  const fs::path transaction = root / kSourceUpdateFolderName;
  auto open = path_exists_without_link(transaction);
  if (!open) return base::fail(std::move(open).error());
  if (!*open) return {};

  const fs::path old = transaction / kPreviousTreeName;
  auto swapped = path_exists_without_link(old);
  if (!swapped) return base::fail(std::move(swapped).error());
  // Without `old` the swap never began, so the staged tree goes with the folder.
  if (!*swapped) return seam.remove_tree(transaction);

  auto committed = path_exists_without_link(transaction / kCommittedMarkerName);
  if (!committed) return base::fail(std::move(committed).error());
  if (*committed) {
    // `old` goes before the folder, so a crash in between leaves a folder without `old`, which the
    // next run removes.
    if (auto removed = seam.remove_tree(old); !removed) return removed;
    return seam.remove_tree(transaction);
  }

  const fs::path src = root / kSourceFolderName;
  auto live = path_exists_without_link(src);
  if (!live) return base::fail(std::move(live).error());
  if (*live) {
    // A present `src` is moved into `failed` so `old` can take its place; after a crash here, the
    // next run finds no `src` and skips this move.
    if (auto moved = seam.rename_no_replace(src, transaction / kRejectedTreeName); !moved) return moved;
  }
  if (auto moved = seam.rename_no_replace(old, src); !moved) return moved;
  return seam.remove_tree(transaction);
}

}  // namespace quelto::app::components
