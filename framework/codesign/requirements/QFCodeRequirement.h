/** @brief A code requirement text, parsed once and evaluated against verified code. */
#pragma once

#include "framework/codesign/QFVerifiedCode.h"
#include "framework/core/QFError.h"

#include <QString>

#include <vector>

/// The requirement language, as far as our requirement texts use it; any other form is a parse
/// error, never silently true:
///
///     requirement := term { "or" term }          ("and" binds tighter than "or")
///     term        := factor { "and" factor }
///     factor      := "(" requirement ")" | clause
///     clause      := "anchor" "apple" "generic"                    chains to our pinned anchor
///                  | "identifier" STRING                           the manifest's identifier
///                  | "info" "[" KEY "]" ">=" STRING               bundle-version comparison
///                  | "certificate" POS "[" "field." OID "]" ["exists"]   a profile marker
///                  | "certificate" POS "[" "subject.OU" "]" "=" STRING   the subject's single OU
///     POS         := "leaf" | a chain position (0 is the leaf)
///
/// Comments /* ... */ are skipped. A field OID must be one that our certificate profile maps
/// (QFCodeSigningProfile), at the position it maps it to. Texts are bounded in length, nesting and
/// clause count. A value type; thread contract: like any value.
class QFCodeRequirement {
public:
    static constexpr int kMaxTextLength = 16384;
    static constexpr int kMaxNesting = 32;
    static constexpr int kMaxClauses = 256;

    static QFResult<QFCodeRequirement> parse(const QString& text);
    bool isSatisfiedBy(const QFVerifiedCode& code) const;

    struct Clause {
        enum class Kind {
            AnchorAppleGeneric,
            Identifier,
            InfoAtLeast,
            CertificateMarker,
            CertificateOU
        };
        Kind kind = Kind::AnchorAppleGeneric;
        QString key;      ///< InfoAtLeast: the info key; CertificateMarker: the field OID
        QString value;    ///< Identifier, InfoAtLeast, CertificateOU: the compared text
        int position = 0; ///< CertificateMarker, CertificateOU: chain position
    };
    /// An "and" (All) or "or" (Any) of children, or one clause.
    struct Node {
        enum class Kind { All, Any, Clause };
        Kind kind = Kind::Clause;
        std::vector<int> children; ///< All, Any: indexes into the node list
        int clause = -1;           ///< Clause: index into the clause list
    };

private:
    friend class QFCodeRequirementParser;
    bool evaluate(int node, const QFVerifiedCode& code) const;
    static bool clauseHolds(const Clause& clause, const QFVerifiedCode& code);

    std::vector<Node> m_nodes;
    std::vector<Clause> m_clauses;
    int m_root = -1;
};
