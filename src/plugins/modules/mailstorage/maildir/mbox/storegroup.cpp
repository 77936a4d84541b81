/*
 * Holds the group registries as function-local statics, so stores through different folder objects
 * of the process meet in one group.
 */
#include "plugins/modules/mailstorage/maildir/mbox/storegroup.h"

namespace orvo::plugins::modules::mailstorage::maildir::mbox {

FolderGroups<PendingStore>& Groups() {
  static FolderGroups<PendingStore> g;
  return g;
}

FolderGroups<PendingDirSync>& DirSyncs() {
  static FolderGroups<PendingDirSync> g;
  return g;
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::mbox
