/** @brief How deeply a property list nests, read without recursion before any parser sees it. */
#pragma once

#include <QByteArray>

/// The property-list library parses containers recursively and without a limit, so a hostile
/// document nested a few hundred thousand levels deep overflows the stack of whoever parses it.
/// These checks walk the document iteratively first. Pure functions; safe from any thread.
class QFPropertyListDepth {
public:
    /// True when the binary property list is well formed enough to walk, has no reference
    /// cycle, no path from its top object passes more than `maxDepth` containers, and no string
    /// or key it reaches holds a NUL character (the library aborts on reading one back).
    static bool binaryWithin(const QByteArray& data, int maxDepth);
    /// True when no element of the XML text opens more than `maxDepth` arrays or dictionaries
    /// inside each other (comments and character data are skipped; stray closing tags never
    /// lower the count below what was opened before them).
    static bool xmlWithin(const QByteArray& data, int maxDepth);
};
