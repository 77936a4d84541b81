// The shared queue pages bound to this store's console back ends.
#include "plugins/modules/smtpqueue/sqlitefiles/actions/pages.h"

#include "plugins/modules/smtpqueue/pages/pages.h"
#include "plugins/modules/smtpqueue/sqlitefiles/actions/console.h"

namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions {

namespace {

// Adapts the free functions of console.h to the interface pages::Web works with, which knows no
// settings root: each override passes its arguments on unchanged and adds root_. It keeps no
// handle and no state of its own between calls.
class Backend final : public pages::Backend {
 public:
  explicit Backend(const std::string& root) : root_(root) {}

  Result<pages::QueueCounts> QueueStatus(const Context& ctx) override {
    // The actions:: prefix is needed here and in the overrides below. Inside the class the bare
    // name finds the member, which takes no root, so the call would not compile.
    return actions::QueueStatus(ctx, root_);
  }
  Result<int64_t> ItemsCount(const Context& ctx) override { return actions::ItemsCount(ctx, root_); }
  Result<int64_t> SearchItemsCount(const Context& ctx, const std::string& search) override {
    return actions::SearchItemsCount(ctx, root_, search);
  }
  Result<pages::Items> GetItemsChunk(const Context& ctx, int64_t offset, int64_t limit) override {
    return actions::GetItemsChunk(ctx, root_, offset, limit);
  }
  Result<pages::Items> GetSearchItemsChunk(const Context& ctx, const std::string& search, int64_t offset,
                                           int64_t limit) override {
    return actions::GetSearchItemsChunk(ctx, root_, search, offset, limit);
  }
  Status RetryAll(const Context& ctx) override { return actions::RetryAll(ctx, root_); }
  Status RetryItem(const Context& ctx, const std::string& id) override { return actions::RetryItem(ctx, root_, id); }
  Status ClearQueue(const Context& ctx, bool all) override { return actions::ClearQueue(ctx, root_, all); }
  Status ClearItem(const Context& ctx, const std::string& id) override { return actions::ClearItem(ctx, root_, id); }
  Status ClearPageSearchItems(const Context& ctx, const std::string& search, int64_t page) override {
    return actions::ClearPageSearchItems(ctx, root_, search, page);
  }
  Status ClearAllSearchItems(const Context& ctx, const std::string& search, int64_t count) override {
    return actions::ClearAllSearchItems(ctx, root_, search, count);
  }
  Status RetryPageSearchItems(const Context& ctx, const std::string& search, int64_t page) override {
    return actions::RetryPageSearchItems(ctx, root_, search, page);
  }
  Status RetryAllSearchItems(const Context& ctx, const std::string& search, int64_t count) override {
    return actions::RetryAllSearchItems(ctx, root_, search, count);
  }

 private:
  // A reference, not a copy, so the string given to the constructor must outlive this object.
  const std::string& root_;
};

}  // namespace

// An unknown sub-action comes back as a failed Result, while a failing back end gives an error
// page inside a successful one.
Result<std::any> Web(const Context& ctx, const std::string& root, const std::string& subAction,
                     const orvotypes::FormParams& params) {
  // Lives on the stack for this one request, so the reference it keeps to root stays valid until
  // pages::Web has returned.
  Backend b(root);
  return pages::Web(ctx, b, subAction, params);
}

}  // namespace orvo::plugins::modules::smtpqueue::sqlitefiles::actions
