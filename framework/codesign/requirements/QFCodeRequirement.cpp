/*
 * Turns requirement text into a list of tokens, the tokens into a flat tree of nodes and clauses,
 * and evaluates that tree against verified code. parse checks the length, runs tokenize and hands
 * the tokens to the parser, whose requirement, term and factor methods call each other by
 * precedence and pass around indexes into the node list. The first error is kept, and the levels
 * above it give up with -1. isSatisfiedBy then starts at m_root and walks down to clauseHolds,
 * which answers false when the code lacks the data that a clause asks for.
 */
#include "framework/codesign/requirements/QFCodeRequirement.h"

#include "framework/codesign/certificates/QFCodeSigningProfile.h"
#include "framework/codesign/requirements/QFBundleVersion.h"

#include <openssl/x509v3.h>

namespace {

// One lexical unit. The offset is the zero-based position of its first character in the source
// text, kept for error messages; for a String that is the opening quote, while text holds the
// content with quotes and escapes removed.
struct Token {
    enum class Kind { Word, String, Symbol, End };
    Kind kind = Kind::End;
    QString text;
    int offset = 0;
};

// The reason is inserted last, so a percent sign that came into it from the requirement text is
// not taken for a placeholder.
QFError requirementError(const QString& reason, int offset) {
    return QFError{QStringLiteral("codesign"), 0,
                   QStringLiteral("parse code requirement at %1: %2").arg(offset).arg(reason)};
}

// Dots count as word characters, so "subject.OU" and "field.1.2.3" each come out as one Word. Only
// ASCII letters and digits are accepted; any other letter outside a string or comment is an error.
bool isWordCharacter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
           c == QLatin1Char('_') || c == QLatin1Char('-');
}

// A successful result ends with one End token, even for empty text. The parser's peek relies on
// it, because it reads the current token without a bounds check.
QFResult<std::vector<Token>> tokenize(const QString& text) {
    std::vector<Token> tokens;
    int i = 0;
    const int n = int(text.size());
    while (i < n) {
        const QChar c = text[i];
        if (c.isSpace()) {
            ++i;
        } else if (text.mid(i, 2) == QStringLiteral("/*")) {
            const int end = int(text.indexOf(QStringLiteral("*/"), i + 2));
            if (end < 0) {
                return requirementError(QStringLiteral("unterminated comment"), i);
            }
            i = end + 2;
        } else if (c == QLatin1Char('"')) {
            // The token keeps the position of the opening quote, so an unterminated string is
            // reported where it starts and not at the end of the text.
            Token token{Token::Kind::String, {}, i};
            ++i;
            while (true) {
                if (i >= n) {
                    return requirementError(QStringLiteral("unterminated string"), token.offset);
                }
                if (text[i] == QLatin1Char('"')) {
                    ++i;
                    break;
                }
                // A backslash makes the next character literal: \" gives a quote and \n gives the
                // letter n, not a line feed. A backslash that is the very last character is kept,
                // and the next round then reports the unterminated string.
                if (text[i] == QLatin1Char('\\') && i + 1 < n) {
                    ++i;
                }
                token.text += text[i++];
            }
            tokens.push_back(std::move(token));
        } else if (text.mid(i, 2) == QStringLiteral(">=")) {
            // Only the pair is a symbol. A ">" on its own matches no branch and ends as an
            // unexpected character.
            tokens.push_back({Token::Kind::Symbol, QStringLiteral(">="), i});
            i += 2;
        } else if (QStringLiteral("()[]=").contains(c)) {
            tokens.push_back({Token::Kind::Symbol, QString(c), i});
            ++i;
        } else if (isWordCharacter(c)) {
            Token token{Token::Kind::Word, {}, i};
            while (i < n && isWordCharacter(text[i])) {
                token.text += text[i++];
            }
            tokens.push_back(std::move(token));
        } else {
            return requirementError(QStringLiteral("unexpected character '%1'").arg(c), i);
        }
    }
    tokens.push_back({Token::Kind::End, {}, n});
    return tokens;
}

} // namespace

/// Recursive descent over the token list; builds the node and clause lists of the result.
class QFCodeRequirementParser {
public:
    // A parser serves one text: run moves the result out, so it must not be called twice.
    explicit QFCodeRequirementParser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    // After a complete requirement only End may remain, so two clauses without "and" or "or"
    // between them are an error and not a shorter requirement. m_root is set only on success.
    QFResult<QFCodeRequirement> run() {
        const int root = requirement(0);
        if (m_error.ok() && peek().kind != Token::Kind::End) {
            fail(QStringLiteral("unexpected \"%1\"").arg(peek().text));
        }
        if (m_error.failed()) {
            return m_error.error();
        }
        m_result.m_root = root;
        return std::move(m_result);
    }

private:
    using Clause = QFCodeRequirement::Clause;
    using Node = QFCodeRequirement::Node;

    // Always in range, because take never moves past the closing End token.
    const Token& peek() const { return m_tokens[m_next]; }
    // Returns a copy. At End it does not advance, so callers may take without first checking
    // whether tokens are left.
    Token take() {
        const Token& token = m_tokens[m_next];
        if (token.kind != Token::Kind::End) {
            ++m_next;
        }
        return token;
    }
    bool takeIf(Token::Kind kind, const QString& text) {
        if (peek().kind == kind && peek().text == text) {
            take();
            return true;
        }
        return false;
    }
    // Keeps the first error only, since later ones are mostly consequences of it. The -1 lets
    // methods that return a node index return the result of fail directly.
    int fail(const QString& reason) {
        if (m_error.ok()) {
            m_error = requirementError(reason, peek().offset);
        }
        return -1;
    }
    bool expect(Token::Kind kind, const QString& text) {
        if (takeIf(kind, text)) {
            return true;
        }
        fail(QStringLiteral("expected \"%1\"").arg(text));
        return false;
    }
    std::optional<QString> expectString() {
        if (peek().kind != Token::Kind::String) {
            fail(QStringLiteral("expected a quoted string"));
            return std::nullopt;
        }
        return take().text;
    }

    // A list of children joined by `joiner`, as one node (or the single child itself).
    int joined(Node::Kind kind, const QString& joiner, int depth,
               int (QFCodeRequirementParser::*part)(int)) {
        // A run such as "a or b or c" is collected in one loop and becomes one node with three
        // children, so long lists add no recursion depth.
        std::vector<int> children{(this->*part)(depth)};
        while (m_error.ok() && takeIf(Token::Kind::Word, joiner)) {
            children.push_back((this->*part)(depth));
        }
        if (m_error.failed()) {
            return -1;
        }
        if (children.size() == 1) {
            return children.front();
        }
        // The children are already in the node list when their parent is appended, so a child's
        // index is below its parent's. That rules out cycles and lets evaluate end.
        m_result.m_nodes.push_back(Node{kind, std::move(children), -1});
        return int(m_result.m_nodes.size()) - 1;
    }
    // The depth counts open parentheses, not levels of "or" and "and"; only factor raises it.
    int requirement(int depth) {
        return joined(Node::Kind::Any, QStringLiteral("or"), depth, &QFCodeRequirementParser::term);
    }
    int term(int depth) {
        return joined(Node::Kind::All, QStringLiteral("and"), depth,
                      &QFCodeRequirementParser::factor);
    }
    int factor(int depth) {
        if (takeIf(Token::Kind::Symbol, QStringLiteral("("))) {
            // Checked before descending, which bounds the recursion here and later in evaluate: 32
            // nested parentheses are accepted, the 33rd is an error.
            if (depth + 1 > QFCodeRequirement::kMaxNesting) {
                return fail(QStringLiteral("nested too deeply"));
            }
            const int inner = requirement(depth + 1);
            if (m_error.failed() || !expect(Token::Kind::Symbol, QStringLiteral(")"))) {
                return -1;
            }
            return inner;
        }
        auto parsed = clause();
        if (!parsed) {
            return -1;
        }
        // Tested before the clause is stored, so the list holds at most kMaxClauses entries; the
        // 257th clause fails.
        if (int(m_result.m_clauses.size()) >= QFCodeRequirement::kMaxClauses) {
            return fail(QStringLiteral("too many clauses"));
        }
        m_result.m_clauses.push_back(std::move(*parsed));
        m_result.m_nodes.push_back(
            Node{Node::Kind::Clause, {}, int(m_result.m_clauses.size()) - 1});
        return int(m_result.m_nodes.size()) - 1;
    }

    // Takes the leading word and leaves the rest to the branch for it. Whenever nothing is
    // returned an error has been recorded, which factor relies on when it returns -1 without
    // calling fail.
    std::optional<Clause> clause() {
        if (peek().kind != Token::Kind::Word) {
            fail(QStringLiteral("expected a clause"));
            return std::nullopt;
        }
        const QString word = take().text;
        if (word == QStringLiteral("anchor")) {
            if (!expect(Token::Kind::Word, QStringLiteral("apple")) ||
                !expect(Token::Kind::Word, QStringLiteral("generic"))) {
                return std::nullopt;
            }
            return Clause{Clause::Kind::AnchorAppleGeneric, {}, {}, 0};
        }
        if (word == QStringLiteral("identifier")) {
            const auto value = expectString();
            return value ? std::optional(Clause{Clause::Kind::Identifier, {}, *value, 0})
                         : std::nullopt;
        }
        if (word == QStringLiteral("info")) {
            return infoClause();
        }
        if (word == QStringLiteral("certificate")) {
            return certificateClause();
        }
        fail(QStringLiteral("unknown clause \"%1\"").arg(word));
        return std::nullopt;
    }

    std::optional<Clause> infoClause() {
        if (!expect(Token::Kind::Symbol, QStringLiteral("["))) {
            return std::nullopt;
        }
        if (peek().kind != Token::Kind::Word) {
            fail(QStringLiteral("expected an info key"));
            return std::nullopt;
        }
        const QString key = take().text;
        if (!expect(Token::Kind::Symbol, QStringLiteral("]")) ||
            !expect(Token::Kind::Symbol, QStringLiteral(">="))) {
            return std::nullopt;
        }
        const auto value = expectString();
        if (!value) {
            return std::nullopt;
        }
        // Checked while parsing, so that a malformed version in the requirement is a parse error.
        // During evaluation only the version from the code can still be malformed.
        if (!QFBundleVersion::isValid(*value)) {
            fail(QStringLiteral("\"%1\" is not a bundle version").arg(*value));
            return std::nullopt;
        }
        return Clause{Clause::Kind::InfoAtLeast, key, *value, 0};
    }

    std::optional<Clause> certificateClause() {
        const Token positionToken = take();
        std::optional<int> position;
        if (positionToken.kind == Token::Kind::Word) {
            bool numeric = false;
            // toInt would also take "01" as 1. Comparing with the number written back refuses such
            // spellings, so each position from 0 to 15 has one numeric form, besides "leaf" for 0.
            const int number = positionToken.text.toInt(&numeric);
            if (positionToken.text == QStringLiteral("leaf")) {
                position = 0;
            } else if (numeric && number >= 0 && number < 16 &&
                       positionToken.text == QString::number(number)) {
                position = number;
            }
        }
        if (!position) {
            fail(QStringLiteral("unknown certificate position \"%1\"").arg(positionToken.text));
            return std::nullopt;
        }
        if (!expect(Token::Kind::Symbol, QStringLiteral("["))) {
            return std::nullopt;
        }
        const Token field = take();
        if (field.kind != Token::Kind::Word || !expect(Token::Kind::Symbol, QStringLiteral("]"))) {
            // When expect has already recorded the missing bracket, this message does not replace
            // it.
            fail(QStringLiteral("expected a certificate field"));
            return std::nullopt;
        }
        if (field.text == QStringLiteral("subject.OU")) {
            if (!expect(Token::Kind::Symbol, QStringLiteral("="))) {
                return std::nullopt;
            }
            const auto value = expectString();
            return value ? std::optional(Clause{Clause::Kind::CertificateOU, {}, *value, *position})
                         : std::nullopt;
        }
        const QString prefix = QStringLiteral("field.");
        const QString oid =
            field.text.startsWith(prefix) ? field.text.mid(prefix.size()) : QString();
        const auto* marker = QFCodeSigningProfile::markerForField(oid);
        // Because the position must match here, clauseHolds can look the marker up by its OID
        // alone.
        if (marker == nullptr || marker->chainPosition != *position) {
            fail(QStringLiteral("certificate field \"%1\" at this position is not in our profile")
                     .arg(field.text));
            return std::nullopt;
        }
        // The result is ignored on purpose: both spellings give the same clause.
        takeIf(Token::Kind::Word, QStringLiteral("exists"));
        return Clause{Clause::Kind::CertificateMarker, oid, {}, *position};
    }

    std::vector<Token> m_tokens;
    size_t m_next = 0;
    QFStatus m_error;
    QFCodeRequirement m_result;
};

// The length is checked before any token is made, which bounds the work and memory that a text can
// cost.
QFResult<QFCodeRequirement> QFCodeRequirement::parse(const QString& text) {
    if (text.size() > kMaxTextLength) {
        return requirementError(QStringLiteral("longer than %1 characters").arg(kMaxTextLength), 0);
    }
    auto tokens = tokenize(text);
    if (!tokens) {
        return tokens.error();
    }
    return QFCodeRequirementParser(std::move(tokens).value()).run();
}

// A default-constructed requirement has root -1 and is satisfied by nothing.
bool QFCodeRequirement::isSatisfiedBy(const QFVerifiedCode& code) const {
    return m_root >= 0 && evaluate(m_root, code);
}

// Stops at the first child that decides the result. All and Any nodes have at least two children,
// because joined returns a single child unwrapped, so the empty cases never arise.
bool QFCodeRequirement::evaluate(int index, const QFVerifiedCode& code) const {
    const Node& node = m_nodes[size_t(index)];
    switch (node.kind) {
    case Node::Kind::Clause:
        return clauseHolds(m_clauses[size_t(node.clause)], code);
    case Node::Kind::All:
        for (int child : node.children) {
            if (!evaluate(child, code)) {
                return false;
            }
        }
        return true;
    case Node::Kind::Any:
        for (int child : node.children) {
            if (evaluate(child, code)) {
                return true;
            }
        }
        return false;
    }
    return false;
}

bool QFCodeRequirement::clauseHolds(const Clause& clause, const QFVerifiedCode& code) {
    const auto& chain = code.chain;
    switch (clause.kind) {
    case Clause::Kind::AnchorAppleGeneric: {
        // Verified code always ends at a pinned anchor; a chain of the anchor alone is no signer.
        if (chain.size() < 2 || !chain.back()) {
            return false;
        }
        X509* anchor = chain.back().get();
        // Asks whether the last certificate names itself as its issuer. This compares certificate
        // fields and verifies no signature, so it depends on the chain having been verified
        // before.
        return X509_check_issued(anchor, anchor) == X509_V_OK;
    }
    case Clause::Kind::Identifier:
        return code.manifest.identifier == clause.value;
    case Clause::Kind::InfoAtLeast: {
        const QVariant value = code.manifest.info.value(clause.key);
        // A missing key gives an invalid variant and fails here as well. A number in the info is
        // not converted: the integer 1301 does not satisfy a comparison with "1301".
        if (value.metaType().id() != QMetaType::QString) {
            return false;
        }
        const auto order = QFBundleVersion::compare(value.toString(), clause.value);
        // No order means that the code's own value is not a bundle version, which counts as not
        // satisfied.
        return order && *order >= 0;
    }
    case Clause::Kind::CertificateMarker: {
        const auto* marker = QFCodeSigningProfile::markerForField(clause.key);
        return marker != nullptr && QFCodeSigningProfile::chainMeets(*marker, chain);
    }
    case Clause::Kind::CertificateOU:
        // The bounds check must come first: a position up to 15 may parse although the chain is
        // shorter.
        return size_t(clause.position) < chain.size() &&
               QFCodeSigningProfile::organizationalUnit(chain[size_t(clause.position)].get()) ==
                   clause.value;
    }
    return false;
}
