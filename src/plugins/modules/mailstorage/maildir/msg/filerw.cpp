/*
 * Opens a maildir message file by its path, passing path, bare name and root on to
 * newFileReaderWriter. The two functions differ only in the mode: a new file or an existing one.
 */
#include "plugins/modules/mailstorage/maildir/msg/filerw.h"

#include <filesystem>

namespace orvo::plugins::modules::mailstorage::maildir::msg {

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> NewMessageFile(const Context& ctx, const std::string& path,
                                                                       const std::string& root) {
  // A path of dom/cur/1.msg gives the name 1.msg; one ending in a slash gives an empty name.
  return ORVO_TRY(newFileReaderWriter(ctx, path, std::filesystem::path(path).filename().string(), OpenMode::kNew,
                                      root));
}

Result<std::shared_ptr<orvotypes::MessageReaderWriter>> OpenMessageFile(const Context& ctx,
                                                                        const std::string& path,
                                                                        const std::string& root) {
  return ORVO_TRY(newFileReaderWriter(ctx, path, std::filesystem::path(path).filename().string(),
                                      OpenMode::kExisting, root));
}

}  // namespace orvo::plugins::modules::mailstorage::maildir::msg
