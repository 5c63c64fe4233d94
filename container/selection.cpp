/*
 * Asks the filter about paths below the top folder, and unwinds folders passed over.
 */
#include "container/selection.h"

#include "platform/codepage.h"

namespace kelx {

bool SelectedEntries::wanted(const std::string& path, bool isFolder)
{
    if (!filter_)
        return true;
    // The 1 drops the separator: with topLength_ 3, "out/a" becomes "a".
    relative_.assign(path, topLength_ + 1);
    slashSeparators(relative_, separator_);
    return filter_->wants(relative_, isFolder);
}

bool SelectedEntries::leave()
{
    // makePassedOver empties the list, so leaving a folder it made gives false.
    if (passedOver_.empty())
        return false;
    passedOver_.pop_back();
    return true;
}

}  // namespace kelx
