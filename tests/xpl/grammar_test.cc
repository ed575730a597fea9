// The grammar: tree shapes (precedence, right grouping, operators formed from
// single characters, the regular-expression hint), statement forms, and every
// syntax error with its exact text and place.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "object/any.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/ast.h"
#include "xpl/function.h"
#include "xpl/stmt.h"

namespace {

// Strings come out in quotes, so the literal "s" can be told from an identifier s in a tree. The
// const_cast is needed because toString is not a const method, and the returned buffer is freed
// here.
std::string valueText(const Any& value) {
    char* text = const_cast<Any&>(value).toString(nullptr);
    std::string s = text != nullptr ? text : "(null)";
    free(text);
    return s;
}

// A compact prefix form of an expression tree: "(op left right)".
std::string shape(AstNode* node);

// Calls back into shape for both operands, which is why shape is declared ahead of it. The
// operator text is passed in, since only some of the node classes carry an op of their own.
std::string binaryShape(const char* op, BinaryExprAstNode* node) {
    return std::string("(") + op + " " + shape(node->left) + " " + shape(node->right) + ")";
}

std::string unaryShape(const char* op, UnaryExprAstNode* node) {
    return std::string("(") + op + " " + shape(node->operand) + ")";
}

// Finds the node's class by trying one dynamic_cast after another; the first match decides, so a
// class derived from another listed here must be tried before its base. Expressions return early,
// and what is left is treated as a statement. The recursion goes as deep as the tree, so it suits
// the short texts of these tests.
std::string shape(AstNode* node) {
    if (node == nullptr) return "<null>";
    if (auto* n = dynamic_cast<IdentAstNode*>(node)) return n->name;
    // The token kind is checked before the value for null, undefined and regular expressions. The
    // last print as a fixed mark, so the tables show that a slash was read as a regular expression
    // but not which pattern it held.
    if (auto* n = dynamic_cast<LiteralAstNode*>(node)) {
        if (n->token.kind == Token::LITERAL_NULL) return "null";
        if (n->token.kind == Token::LITERAL_UNDEFINED) return "undefined";
        if (n->token.kind == Token::LITERAL_REGEX) return "/re/";
        return valueText(n->token.value);
    }
    // These five classes each cover several operators, so the text is looked up by op: == and ===
    // give the same class but different trees. The classes after them stand for one operator each.
    if (auto* n = dynamic_cast<MulAstNode*>(node)) return binaryShape(opName[n->op], n);
    if (auto* n = dynamic_cast<AddAstNode*>(node)) return binaryShape(opName[n->op], n);
    if (auto* n = dynamic_cast<ShiftAstNode*>(node)) return binaryShape(opName[n->op], n);
    if (auto* n = dynamic_cast<CompareAstNode*>(node)) return binaryShape(opName[n->op], n);
    if (auto* n = dynamic_cast<EqualsAstNode*>(node)) return binaryShape(opName[n->op], n);
    if (auto* n = dynamic_cast<BitwiseAndAstNode*>(node)) return binaryShape("&", n);
    if (auto* n = dynamic_cast<BitwiseXorAstNode*>(node)) return binaryShape("^", n);
    if (auto* n = dynamic_cast<BitwiseOrAstNode*>(node)) return binaryShape("|", n);
    if (auto* n = dynamic_cast<LogicalAndAstNode*>(node)) return binaryShape("&&", n);
    if (auto* n = dynamic_cast<LogicalOrAstNode*>(node)) return binaryShape("||", n);
    if (auto* n = dynamic_cast<AssignmentExprAstNode*>(node)) return binaryShape("=", n);
    if (auto* n = dynamic_cast<IncrementAstNode*>(node))
        return unaryShape(n->prefix ? "++pre" : "post++", n);
    if (auto* n = dynamic_cast<DecrementAstNode*>(node))
        return unaryShape(n->prefix ? "--pre" : "post--", n);
    if (auto* n = dynamic_cast<NegativeAstNode*>(node)) return unaryShape("neg", n);
    if (auto* n = dynamic_cast<BitwiseNotAstNode*>(node)) return unaryShape("~", n);
    if (auto* n = dynamic_cast<BooleanNotAstNode*>(node)) return unaryShape("!", n);
    if (auto* n = dynamic_cast<TypeofAstNode*>(node)) return unaryShape("typeof", n);
    if (auto* n = dynamic_cast<ConditionalExpressionAstNode*>(node))
        return "(? " + shape(n->condition) + " " + shape(n->thenExpression) + " " +
               shape(n->elseExpression) + ")";
    if (auto* n = dynamic_cast<MemberDerefAstNode*>(node))
        return "(. " + shape(n->object) + " " + shape(n->member) + ")";
    // One node holds a whole run of subscripts: a[1][2] is a single node with the indices 1 and 2,
    // not one node inside another.
    if (auto* n = dynamic_cast<ArrayDerefAstNode*>(node)) {
        std::string s = "([] " + shape(n->base);
        for (auto* e = n->first; e != nullptr; e = e->next) s += " " + shape(e->expression);
        return s + ")";
    }
    // A call takes one of three forms: new with a class name, a method call that keeps the object
    // and the function name apart, or a plain call whose object is the called expression itself.
    if (auto* n = dynamic_cast<FnCallAstNode*>(node)) {
        std::string s;
        if (n->isNew) {
            s = std::string("(new ") + n->className;
        } else if (n->functionName != nullptr) {
            s = "(call. " + shape(n->object) + " " + n->functionName;
        } else {
            s = "(call " + shape(n->object);
        }
        for (auto* e = n->first; e != nullptr; e = e->next) s += " " + shape(e->expression);
        return s + ")";
    }
    if (auto* n = dynamic_cast<ObjectFactoryAstNode*>(node)) {
        bool array = n->kind == ObjectFactoryAstNode::kArray;
        std::string s = array ? "[" : "{";
        for (auto* e = n->first; e != nullptr; e = e->next) {
            // The separator goes before every entry but the first, so an empty array or object
            // prints as a bare pair of brackets.
            if (e != n->first) s += ", ";
            if (!array) s += std::string(e->name) + ": ";
            s += shape(e->expression);
        }
        return s + (array ? "]" : "}");
    }
    // A function literal prints as one word. Its name, parameters and body need a test of their
    // own.
    if (dynamic_cast<ObjectAstNode*>(node) != nullptr) return "function";
    // Statements.
    std::string lead;
    // A statement can carry another one as its lead, which is printed in front of it. The result
    // looks the same as two neighbouring list entries, so these trees do not show which way the
    // parser attached it.
    if (auto* s = dynamic_cast<StmtAstNode*>(node); s != nullptr && s->lead != nullptr)
        lead = shape(s->lead) + " ";
    if (auto* n = dynamic_cast<AssignmentStmtAstNode*>(node))
        return lead + shape(n->expression) + ";";
    // A null value means a declaration without an initialiser, which differs from one whose
    // initialiser is the literal null: that prints as "= null".
    if (auto* n = dynamic_cast<LetOrVarAstNode*>(node))
        return lead + (n->kind == LetOrVarAstNode::kLet ? "let " : "var ") + n->name +
               (n->value != nullptr ? " = " + shape(n->value) : "") + ";";
    if (auto* n = dynamic_cast<ReturnStmtAstNode*>(node))
        return lead + "return " + shape(n->expression) + ";";
    if (auto* n = dynamic_cast<FlowStmtAstNode*>(node))
        return lead + (n->kind == Token::KEYWORD_BREAK ? "break;" : "continue;");
    // The b marks a list with scope kind 1, a block. Lists without it also occur inside others:
    // "var a, b;" becomes a nested plain list, so its declarations are not shut into a block
    // scope.
    if (auto* n = dynamic_cast<StmtListAstNode*>(node)) {
        std::string s = lead + (n->scopeKind == 1 ? "{b" : "{");
        for (auto* e = n->first; e != nullptr; e = e->next) {
            s += " ";
            // Labels belong to the list entry of the statement that follows them, and they print
            // in the order they are stored. The expected trees show the latest label first: "case
            // 1: case -2: a;" prints as "case -2 1: a;".
            if (e->labels != nullptr) {
                s += "case";
                for (auto* l = e->labels->first; l != nullptr; l = l->next)
                    s += " " + valueText(*l->value);
                s += ": ";
            }
            // The default mark is a flag on the entry, not a label in the list, so its position
            // among the case labels is lost and it prints after them.
            if (e->isDefault) s += "default: ";
            s += shape(e->statement);
        }
        return s + " }";
    }
    if (auto* n = dynamic_cast<IfStmtAstNode*>(node)) {
        std::string s = lead + "if";
        // The branches form one flat list, not ifs nested in else parts. An entry without a
        // condition is the else, so "else if (c) d;" shows only as "(c) d;".
        for (auto* e = n->first; e != nullptr; e = e->next)
            s += (e->condition != nullptr ? " (" + shape(e->condition) + ") " : " else ") +
                 shape(e->statement);
        return s;
    }
    // The initialiser is a statement whose shape already ends in a semicolon, so only the
    // condition gets one added here.
    if (auto* n = dynamic_cast<ForStmtAstNode*>(node))
        return lead + "for (" + shape(n->initialiser) + " " + shape(n->condition) + "; " +
               shape(n->update) + ") " + shape(n->body);
    if (auto* n = dynamic_cast<WhileStmtAstNode*>(node))
        return lead + "while (" + shape(n->condition) + ") " + shape(n->body);
    if (auto* n = dynamic_cast<DoWhileStmtAstNode*>(node))
        return lead + "do " + shape(n->body) + " while (" + shape(n->condition) + ");";
    if (auto* n = dynamic_cast<SwitchStmtAstNode*>(node))
        return lead + "switch (" + shape(n->value) + ") " + shape(n->body);
    // One output statement can hold a text, an expression or both. The angle brackets appear only
    // when there is an expression to print after the text.
    if (auto* n = dynamic_cast<OutputStmt*>(node))
        return lead + "out\"" + (n->text != nullptr ? n->text : "") + "\"" +
               (n->expression != nullptr ? "<" + shape(n->expression) + ">" : "");
    // A class not listed above gives this mark, so a new kind of node fails the text comparison
    // instead of crashing the test.
    return "<?>";
}

// A failed parse comes back as "error: " and the message, so one table can mix trees and errors.
// The tree is turned into a string while r still exists; returning the node itself would outlive
// the parser it came from.
std::string expressionShape(const char* text) {
    ScriptRun r;
    if (!r.parse(text, ScriptRun::kExpression)) return "error: " + r.message();
    return shape(r.parser()->getExpressionTree());
}

// Works like expressionShape but prints the statement tree, hence the outer braces around even a
// single statement in the expected texts.
std::string scriptShape(const char* text, ScriptRun::Mode mode = ScriptRun::kScript) {
    ScriptRun r;
    if (!r.parse(text, mode)) return "error: " + r.message();
    return shape(r.parser()->getStatementTree());
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

}  // namespace

// Right grouping changes results: 10 - 2 - 3 is read as 10 - (2 - 3), which is 11 and not 5.
// Operators of one level group this way even when mixed, so a / b * c divides by the product.
TEST(GrammarTest, EveryBinaryOperatorGroupsToTheRightAndLevelsBindByLevel) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"10 - 2 - 3", "(- 10 (- 2 3))"},
        {"2 * 3 % 4", "(* 2 (% 3 4))"},
        {"a - b + c", "(- a (+ b c))"},
        {"a / b * c", "(/ a (* b c))"},
        {"a < b < c", "(< a (< b c))"},
        {"a == b != c", "(== a (!= b c))"},
        {"a && b && c", "(&& a (&& b c))"},
        {"a + b * c", "(+ a (* b c))"},
        {"a * b + c", "(+ (* a b) c)"},
        {"a + b * c - d", "(+ a (- (* b c) d))"},
        {"(a + b) * c", "(* (+ a b) c)"},
        {"a || b && c | d ^ e & f == g < h << i + j * k",
         "(|| a (&& b (| c (^ d (& e (== f (< g (<< h (+ i (* j k))))))))))"},
        {"a * b + c << d < e == f & g ^ h | i && j || k",
         "(|| (&& (| (^ (& (== (< (<< (+ (* a b) c) d) e) f) g) h) i) j) k)"},
        {"a = b = 1", "(= a (= b 1))"},
        {"a ? b : c ? d : e", "(? a b (? c d e))"},
        {"a ? b : c = d", "(? a b (= c d))"},
        {"a ? b ? c : d : e", "(? a (? b c d) e)"},
        {"typeof a < b", "(typeof (< a b))"},
        {"typeof a == \"x\"", "(== (typeof a) \"x\")"},
        {"typeof typeof a", "(typeof (typeof a))"},
        {"1 < typeof a", "(< 1 (typeof a))"},
        {"-a++", "(post++ (neg a))"},
        {"++a", "(++pre a)"},
        {"--a", "(--pre a)"},
        {"a--", "(post-- a)"},
        {"!a", "(! a)"},
        {"~a", "(~ a)"},
        {"+a", "a"},
        {"x + ++y", "(+ (post++ x) y)"},
    };
    // Some rows look odd but fix real behaviour. The operand of typeof takes in a following < but
    // ends before ==. In -a++ the increment applies to the negated value. In x + ++y the first two
    // plus signs join into a postfix increment of x, and the third is the addition.
    for (const Case& c : cases) EXPECT_EQ(expressionShape(c.text), c.tree) << c.text;
}

// Spaces between the characters of an operator make no difference, and the longest form wins:
// three > signs give >>> and not >> followed by >. Compound assignments have no node of their own;
// a += b becomes a plain assignment of a + b.
TEST(GrammarTest, OperatorsAreFormedFromConsecutivePunctuationWithOrWithoutSpace) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"a == b", "(== a b)"},      {"a = = b", "(== a b)"},      {"a === b", "(=== a b)"},
        {"a != b", "(!= a b)"},      {"a ! = = b", "(!== a b)"},   {"a <= b", "(<= a b)"},
        {"a < = b", "(<= a b)"},     {"a >= b", "(>= a b)"},       {"a > b", "(> a b)"},
        {"a << b", "(<< a b)"},      {"a >> b", "(>> a b)"},       {"a > > > b", "(>>> a b)"},
        {"a & b", "(& a b)"},        {"a & & b", "(&& a b)"},      {"a | b", "(| a b)"},
        {"a | | b", "(|| a b)"},     {"a ^ b", "(^ a b)"},         {"a % b", "(% a b)"},
        {"a += b", "(= a (+ a b))"}, {"x + = 2", "(= x (+ x 2))"}, {"a -= b", "(= a (- a b))"},
        {"a *= b", "(= a (* a b))"}, {"a /= b", "(= a (/ a b))"},  {"a %= b", "(= a (% a b))"},
        {"a ++", "(post++ a)"},
    };
    for (const Case& c : cases) EXPECT_EQ(expressionShape(c.text), c.tree) << c.text;
}

// The target is one node with two parents, not a copy. Code that frees, rewrites or counts nodes
// while walking the tree will meet it twice.
TEST(GrammarTest, CompoundAssignmentSharesItsTargetWithTheOperation) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("a += b", ScriptRun::kExpression));
    auto* assign = dynamic_cast<AssignmentExprAstNode*>(r.parser()->getExpressionTree());
    ASSERT_NE(assign, nullptr);
    auto* add = dynamic_cast<AddAstNode*>(assign->right);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->left, assign->left);
    // Both nodes stand at the operator.
    EXPECT_EQ(assign->getLocation()->getColumn(), 3);
    EXPECT_EQ(add->getLocation()->getColumn(), 3);
}

// Subscripts in a row gather in one node until a member access starts a new one. A call splits off
// its function name only after a longer chain: obj.f(1) calls the member expression obj.f, while
// obj.a.f(1) keeps f beside the object obj.a. Repeated member names in an object literal are both
// kept.
TEST(GrammarTest, PostfixChainsOperandsAndLiterals) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"obj.f(1)", "(call (. obj f) 1)"},
        {"obj.a.f(1)", "(call. (. obj a) f 1)"},
        {"a[0].f(x, y)", "(call. ([] a 0) f x y)"},
        {"a.b", "(. a b)"},
        {"a[1][2]", "([] a 1 2)"},
        {"a[1].b[2]", "([] (. ([] a 1) b) 2)"},
        {"f()", "(call f)"},
        {"f(1)(2)", "(call (call f 1) 2)"},
        {"new A.B.C(1)", "(new A.B.C 1)"},
        {"new A().b", "(. (new A) b)"},
        {"{\"a\": 1, \"a\": 2}", "{a: 1, a: 2}"},
        {"{}", "{}"},
        {"[1, [2], \"s\"]", "[1, [2], \"s\"]"},
        {"[]", "[]"},
        {"null", "null"},
        {"undefined", "undefined"},
        {"true", "true"},
        {"10L", "10"},
        {"function (a) { return a; }", "function"},
    };
    for (const Case& c : cases) EXPECT_EQ(expressionShape(c.text), c.tree) << c.text;
}

// The limit covers the whole dotted name: 200 letters, the dot and 54 more make 255. The parse
// still succeeds, so an overlong name is shortened without an error.
TEST(GrammarTest, ClassNameOfNewIsCutAt255Bytes) {
    std::string text = "new " + std::string(200, 'A') + "." + std::string(100, 'B') + "()";
    ScriptRun r;
    ASSERT_TRUE(r.parse(text.c_str(), ScriptRun::kExpression)) << r.error();
    auto* call = dynamic_cast<FnCallAstNode*>(r.parser()->getExpressionTree());
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(std::string(call->className), std::string(200, 'A') + "." + std::string(54, 'B'));
}

// The token before the slash decides. After a name, a number or a closing parenthesis it divides;
// after other punctuation it starts a regular expression, and the closing square bracket counts as
// such, so dividing an array element fails.
TEST(GrammarTest, SlashIsARegularExpressionOnlyAfterPunctuationButCloseParenOrAfterTypeof) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"(a + b) / 2", "(/ (+ a b) 2)"},
        {"a / 2 / 3", "(/ a (/ 2 3))"},
        {"x = /ab+c/gi", "(= x /re/)"},
        {"f(/a/, /b/)", "(call f /re/ /re/)"},
        {"x = typeof /a/", "(= x (typeof /re/))"},
        // The constructor reads the first three tokens without the typeof rule.
        {"typeof /a/", "error: Primary expression expected"},
        {"[/a/]", "[/re/]"},
        // After "]" too: the text "/ 2;" finds no closing slash.
        {"a[0] / 2", "error: Unexpected input at end"},
        // The first token never is one.
        {"/a/", "error: Primary expression expected"},
    };
    for (const Case& c : cases) EXPECT_EQ(expressionShape(c.text), c.tree) << c.text;
}

// The rows give each statement its smallest form and then its combinations. The outer braces are
// the script's own list and a b after a brace marks a block, so an empty script block still
// appears as an entry.
TEST(GrammarTest, StatementForms) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"x = 1; y = 2;", "{ (= x 1); (= y 2); }"},
        {"{ x; { y; } }", "{ {b x; {b y; } } }"},
        {"{}", "{ {b } }"},
        {"var a, b;", "{ { var a; var b; } }"},
        {"var a = 1, b;", "{ { var a = 1; var b; } }"},
        {"let a = b = 2;", "{ let a = (= b 2); }"},
        {"break; continue;", "{ break; continue; }"},
        {"return x + 1;", "{ return (+ x 1); }"},
        {"if (a) b; else if (c) d; else e;", "{ if (a) b; (c) d; else e; }"},
        {"if (a) { b; } else { c; }", "{ if (a) {b b; } else {b c; } }"},
        {"while (a) b;", "{ while (a) b; }"},
        {"do a; while (b);", "{ do a; while (b); }"},
        {"for (var i = 0; i < 3; i++) x;", "{ for (var i = 0; (< i 3); (post++ i)) x; }"},
        {"for (i = 0; i; i) {}", "{ for ((= i 0); i; i) {b } }"},
        {"switch (x) { case 1: case -2: a; default: b; case \"s\": case null: c; }",
         "{ switch (x) { case -2 1: a; default: b; case null \"s\": c; } }"},
        {"case 1: x = 1;", "{ case 1: (= x 1); }"},
        {"case -1.5: default: case true: x;", "{ case true -1.5: default: x; }"},
        {"function f(a, b) { return a; };", "{ (= f function); }"},
        // END or "}" in place of a body drops the statement, with no error.
        {"x; if (x)", "{ x; }"},
        {"x; while (x)", "{ x; }"},
        {"{ if (x) }", "{ {b } }"},
        {"case 1:", "{ }"},
    };
    for (const Case& c : cases) EXPECT_EQ(scriptShape(c.text), c.tree) << c.text;
}

TEST(GrammarTest, FunctionDeclarationIsAnAssignmentOfANamedFunction) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("\n  function f(a, b) { return a; };")) << r.error();
    // The script's tree is a list of entries, each wrapping its statement. The casts below go down
    // from the statement to the assignment and then to the function object, with an assertion at
    // each step because the next one dereferences the result.
    auto* list = r.parser()->getStatementTree();
    auto* stmt = dynamic_cast<AssignmentStmtAstNode*>(list->first->statement);
    ASSERT_NE(stmt, nullptr);
    auto* assign = dynamic_cast<AssignmentExprAstNode*>(stmt->expression);
    ASSERT_NE(assign, nullptr);
    auto* value = dynamic_cast<ObjectAstNode*>(assign->right);
    ASSERT_NE(value, nullptr);
    // The function exists as an object already after parsing. The tree node only holds it, and
    // get() lends a plain pointer that stays usable while r keeps the tree.
    auto* function = dynamic_cast<Function*>(value->object.get());
    ASSERT_NE(function, nullptr);
    EXPECT_STREQ(function->getName(), "f");
    ASSERT_EQ(function->getArgumentCount(), 2);
    EXPECT_STREQ(function->getArgument(1), "b");
    // The statement, the target and the function stand at the keyword; the
    // assignment and its value at the token after the body.
    EXPECT_EQ(stmt->getLocation()->getColumn(), 3);
    EXPECT_EQ(assign->left->getLocation()->getColumn(), 3);
    EXPECT_EQ(function->getLocation()->getLine(), 2);
    EXPECT_EQ(function->getLocation()->getColumn(), 3);
    // Column 33 is the semicolon after the closing brace: the keyword starts at column 3 and the
    // brace stands at 32.
    EXPECT_EQ(assign->getLocation()->getColumn(), 33);
    EXPECT_EQ(value->getLocation()->getColumn(), 33);
}

// Text outside the code marks becomes output, and an expression between plain marks joins the text
// before it in one statement. A block may open in one code section and close in a later one, so
// "yes" lands inside the if. A template that starts with code still gets an output statement with
// empty text.
TEST(GrammarTest, TemplateTextBecomesOutputStatements) {
    struct Case {
        const char* text;
        const char* tree;
    } cases[] = {
        {"Hello <? x ?>!", "{ out\"Hello \"<x> out\"!\" }"},
        {"no code", "{ out\"no code\" }"},
        {"a<?JS var v = 1; ?>b", "{ out\"a\" var v = 1; out\"b\" }"},
        {"<?JS if (x) { ?>yes<?JS } ?>.", "{ out\"\" if (x) {b out\"yes\" } out\".\" }"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scriptShape(c.text, ScriptRun::kTemplate), c.tree) << c.text;
}

TEST(GrammarTest, DumpShowsTheTreeWithLocations) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("x = a - b - c;"));
    // Each level is indented by four spaces. An operator node stands at its operator, so the two
    // minus signs appear at columns 7 and 11, and the second lies under the first because of the
    // right grouping.
    EXPECT_EQ(r.dump(),
              "'{' statement list (test:1:1)\n"
              "    assignment statement (test:1:1)\n"
              "        '=' assign (test:1:3)\n"
              "            identifier: 'x' (test:1:1)\n"
              "            '-' additive (test:1:7)\n"
              "                identifier: 'a' (test:1:5)\n"
              "                '-' additive (test:1:11)\n"
              "                    identifier: 'b' (test:1:9)\n"
              "                    identifier: 'c' (test:1:13)\n");
    ASSERT_TRUE(r.parse("f(1)", ScriptRun::kExpression));
    // The lines "function:" and "arg 0:" are headings for the parts of the call and not nodes, so
    // they carry no location. The call itself stands at its opening parenthesis.
    EXPECT_EQ(r.dump(),
              "call: (test:1:2)\n"
              "    function: \n"
              "        identifier: 'f' (test:1:1)\n"
              "    arg 0: \n"
              "        literal: 1 (test:1:3)\n");
}

// Parentheses leave no node behind, but they move the one inside: the plus sign is at column 4,
// yet the addition reports column 7, the closing parenthesis. Errors raised for such an expression
// point there.
TEST(GrammarTest, ParenthesesRelocateTheInnerNodeAtTheClosingToken) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("(a + b)", ScriptRun::kExpression));
    EXPECT_EQ(r.parser()->getExpressionTree()->getLocation()->getColumn(), 7);
}

// Every syntax error: its text and where its traceback starts.
TEST(GrammarTest, SyntaxErrorsHaveExactTextsAndPlaces) {
    struct Case {
        const char* text;
        const char* message;
        const char* where;
    } cases[] = {
        {"x = {a: 1};", "Member name as quoted string expected in object", "1:6"},
        {"x = {\"a\": 1,};", "Member name as quoted string expected in object", "1:13"},
        {"x = {\"a\" 1};", "Expected ':' between member name and value", "1:10"},
        {"x = {\"a\": 1 ; \"b\": 2}", "Expected '}' to end object. Were there too many commas?",
         "1:13"},
        {"x = [1 2];", "Expected ']' to end array. Were there too many or too few commas?", "1:8"},
        {"x = [1, 2,];", "Primary expression expected", "1:11"},
        {"x = [,1];", "Primary expression expected", "1:6"},
        {"var a b;", "'=' operator expected after 'var' or 'let' <identifier>", "1:7"},
        {"var 1;", "Identifier expected after 'var' or 'let'", "1:5"},
        {"let a, ;", "Identifier expected after 'var' or 'let'", "1:8"},
        {"var a = 1 b;", "Expected ';' or ',' to follow statement.", "1:11"},
        {"!!a;", "Primary expression expected", "1:2"},
        {"- -a;", "Primary expression expected", "1:3"},
        {"-+a;", "Primary expression expected", "1:2"},
        {"-~a;", "Primary expression expected", "1:2"},
        {"+ +x;", "Primary expression expected", "1:3"},
        {"x + +2;", "Expected ';' to follow statement.", "1:6"},
        {"x = ;", "Primary expression expected", "1:5"},
        {"return;", "Primary expression expected", "1:7"},
        {";", "Primary expression expected", "1:1"},
        {"for (;;) x;", "Primary expression expected", "1:6"},
        {"catch;", "Primary expression expected", "1:1"},
        {"x = 1", "Expected ';' to follow statement.", "1:6"},
        {"break x;", "Expected ';' to follow statement.", "1:7"},
        {"function f(a) { return a; }", "Expected ';' to follow statement.", "1:28"},
        {"new A;", "Primary expression expected", "1:6"},
        {"new 1();", "Expected class name after 'new'", "1:5"},
        {"new A.(1);", "Expected class name after 'new'", "1:7"},
        // ".1" is a number: no argument list follows the name.
        {"new A.1();", "Primary expression expected", "1:6"},
        {"x = a ? b c;", "Expected ':' after 'expression ? expression ", "1:11"},
        {"x = a[1;", "']' expected", "1:8"},
        {"x = (a b;", "Expected ')'", "1:8"},
        {"f(1 2);", "Expected ')' after arguments", "1:5"},
        {"a.;", "Member name expected after '.'", "1:3"},
        {"a.);", "Member name expected after '.'", "1:3"},
        {"{ x = 1;", "Unmatched '{'", "1:1"},
        {"x;\n  {\n y;", "Unmatched '{'", "2:3"},
        {"x = 1; }", "Unexpected input at end", "1:8"},
        {"case x: y;", "Expected literal value after 'case'", "1:6"},
        {"case -x: y;", "Expected literal value after 'case'", "1:7"},
        {"case 1 x;", "Expected ':' after 'case' <literal>", "1:8"},
        {"default x;", "Expected ':' after 'default'", "1:9"},
        {"function (a) {};", "function name expected after the 'function' keyword", "1:10"},
        {"function f {};",
         "Argument list starting with '(' expected after 'function <functionName>'", "1:12"},
        {"x = function {};",
         "Argument list starting with '(' expected after 'function <functionName>'", "1:14"},
        {"function f(1) {};", "variable name expected after 'function <functionName> ('", "1:12"},
        {"function f(a, ) {};", "variable name expected in argument list", "1:15"},
        {"function f(a b) {};", "Expected ')' after arguments", "1:14"},
        {"function f(a) x;", "Expected '{' to start body of function after arguments", "1:15"},
        {"x = function() { y;", "Expected '}' to terminate body of function", "1:20"},
        {"if x) y;", "Expected '(' after 'if' keyword", "1:4"},
        {"if (a) b; else if c) d;", "Expected '(' after 'if' keyword", "1:19"},
        {"if (a b;", "Expected ')' after 'if ( <expression> '", "1:7"},
        {"if (a) b; else if (c d;", "Expected ')' after 'else if ( <expression> '", "1:22"},
        {"while x) y;", "Expected '(' after 'while' keyword", "1:7"},
        {"while (a b;", "Expected ')' after 'while ( <expression> '", "1:10"},
        {"do x; y;", "Expected 'while' after 'do' <statement>", "1:7"},
        {"do x; while y);", "Expected '(' after 'while' keyword", "1:13"},
        {"do x; while (y z;", "Expected ')' after 'while ( <expression> '", "1:16"},
        {"do x; while (y) z;", "Expected ';' after 'do .. while ( <expression> )'", "1:17"},
        {"switch x {}", "Expected '(' after 'switch' keyword", "1:8"},
        {"switch (x {}", "Expected ')' after 'switch ( <expression> '", "1:11"},
        {"switch (x) y;", "Expected '{' to start body of switch statement", "1:12"},
        {"switch (x) { case 1: y;", "Expected '}' to end body of switch statement", "1:24"},
        {"for x;", "Expected '(' after 'for' keyword", "1:5"},
        {"for (", "Expected a statement after 'for ('", "1:6"},
        {"for (i = 0; i < 3 i++) x;", "Expected ';' after 'for ( <expression> ; <condition> '",
         "1:19"},
        {"for (i = 0; i < 3; i++ x;",
         "Expected ')' after 'for ( <expression> ; <condition> ; <expression> '", "1:24"},
        // An ERROR token fits no rule; its own message is not reported.
        {"x = \x01;", "Primary expression expected", "1:5"},
        {"x = 1 \x01", "Expected ';' to follow statement.", "1:7"},
        {"x = class;", "Primary expression expected", "1:5"},
    };
    for (const Case& c : cases) {
        // A fresh run for each row keeps an error of one text from being taken for that of the
        // next.
        ScriptRun r;
        EXPECT_FALSE(r.parse(c.text)) << c.text;
        EXPECT_EQ(r.message(), c.message) << c.text;
        EXPECT_EQ(r.where(), c.where) << c.text;
        EXPECT_EQ(r.code(), 105) << c.text;
        EXPECT_EQ(r.parser()->_error->getType(), Error::SyntaxError) << c.text;
    }
}

// The text has two mistakes, but only the first, at column 12, is reported. The finished statement
// before it stays in the tree, while the broken assignment to b and everything after it are
// missing.
TEST(GrammarTest, OnlyTheFirstSyntaxErrorIsKeptAndTheTreeHoldsWhatParsedBeforeIt) {
    ScriptRun r;
    EXPECT_FALSE(r.parse("a = 1; b = ; c = (;"));
    EXPECT_EQ(r.error(), "SyntaxError: Primary expression expected\n    at: test:1:12");
    EXPECT_EQ(shape(r.parser()->getStatementTree()), "{ (= a 1); }");
    // A failed label leaves no tree.
    EXPECT_FALSE(r.parse("a = 1; case x: b;"));
    // Here even the finished "a = 1" is gone, so code that reads the tree after a failed parse has
    // to expect null.
    EXPECT_EQ(r.parser()->getStatementTree(), nullptr);
}

TEST(GrammarTest, UnexpectedInputAtEndOfAnExpression) {
    ScriptRun r;
    EXPECT_FALSE(r.parse("1 + 2 3", ScriptRun::kExpression));
    EXPECT_EQ(r.message(), "Unexpected input at end");
    EXPECT_EQ(r.where(), "1:7");
    // The same run parses again after a failure, so the earlier error does not stick.
    EXPECT_TRUE(r.parse("1 + 2", ScriptRun::kExpression));
}

// The limit counts nested statements, bracket contents, every operator of a
// right-grouping chain and every link of a postfix chain. "x = ..." as a
// statement takes three levels: the statement, its expression and the
// assigned value.
TEST(GrammarTest, NestingBeyondTheLimitIsASyntaxError) {
    // The counts follow the parser's constant, so the table still holds if the limit changes. Most
    // rows come in pairs, the deepest text that fits and one level more. With three levels spent
    // on "x = ...", n - 3 parentheses reach the limit exactly. Empty square brackets allow n - 2,
    // because the innermost pair has no content to take a level, and bare blocks allow n.
    const int n = Parser::kMaxNesting;
    struct Case {
        std::string text;
        bool parses;
    } cases[] = {
        {"x = " + repeat("(", n - 3) + "1" + repeat(")", n - 3) + ";", true},
        {"x = " + repeat("(", n - 2) + "1" + repeat(")", n - 2) + ";", false},
        {"x = 1" + repeat(" + 1", n - 3) + ";", true},
        {"x = 1" + repeat(" + 1", n - 2) + ";", false},
        {"x = 1" + repeat(" = 1", n - 3) + ";", true},
        {"x = 1" + repeat(" = 1", n - 2) + ";", false},
        {"x = a" + repeat(".b", n - 3) + ";", true},
        {"x = a" + repeat(".b", n - 2) + ";", false},
        {"x = a" + repeat("()", n - 3) + ";", true},
        {"x = a" + repeat("()", n - 2) + ";", false},
        {"x = " + repeat("typeof ", n - 3) + "a;", true},
        {"x = " + repeat("typeof ", n - 2) + "a;", false},
        {"x = " + repeat("a ? b : ", n - 3) + "c;", true},
        {"x = " + repeat("a ? b : ", n - 2) + "c;", false},
        {"x = " + repeat("a ? ", n - 3) + "b" + repeat(" : c", n - 3) + ";", true},
        {"x = " + repeat("a ? ", n - 2) + "b" + repeat(" : c", n - 2) + ";", false},
        {"x = " + repeat("[", n - 2) + repeat("]", n - 2) + ";", true},
        {"x = " + repeat("[", n - 1) + repeat("]", n - 1) + ";", false},
        {"x = " + repeat("{\"a\": ", n - 3) + "1" + repeat("}", n - 3) + ";", true},
        {"x = " + repeat("{\"a\": ", n - 2) + "1" + repeat("}", n - 2) + ";", false},
        {repeat("{", n) + repeat("}", n), true},
        {repeat("{", n + 1) + repeat("}", n + 1), false},
        {repeat("if (a) ", n - 2) + "b;", true},
        {repeat("if (a) ", n - 1) + "b;", false},
        // Far beyond: the first error ends the parse at once.
        {"x = " + repeat("(", 1000000) + ";", false},
        {repeat("{", 1000000), false},
        {"x = 1" + repeat("+1", 1000000) + ";", false},
        {"x = a" + repeat(".b", 1000000) + ";", false},
    };
    for (const Case& c : cases) {
        ScriptRun r;
        // Some texts run to millions of characters, so a failure prints just the first 40.
        EXPECT_EQ(r.parse(c.text.c_str()), c.parses) << c.text.substr(0, 40);
        if (!c.parses) {
            // The message is checked too, because several of the far too deep texts are also
            // incomplete and would fail for another reason if the limit did not stop them first.
            EXPECT_EQ(r.message(), "Nesting too deep") << c.text.substr(0, 40);
            EXPECT_EQ(r.code(), 105);
        }
    }
}

TEST(GrammarTest, NestingErrorStandsAtTheTokenWhereTheLimitWasHit) {
    const int n = Parser::kMaxNesting;
    // The innermost parenthesis is the one too many: its content, the "1",
    // is where the level beyond the limit would begin.
    std::string text = "x = " + repeat("(", n - 2) + "1" + repeat(")", n - 2) + ";";
    ScriptRun r;
    EXPECT_FALSE(r.parse(text.c_str()));
    // "x = " fills columns 1 to 4 and the parentheses start at 5. If n were 10, eight of them
    // would fill columns 5 to 12 and the "1" would stand at 13, which is 5 + 10 - 2.
    EXPECT_EQ(r.where(), "1:" + std::to_string(5 + n - 2));
}

namespace {

// Carries the text to the parsing thread and the outcome back. There is no lock: the thread alone
// writes the results, and the test reads them only after joining it.
struct DeepParse {
    std::string text;
    bool parsed = true;
    std::string message;
};

// The run is created and destroyed inside the thread, so the parse and the cleanup of what r holds
// both have to fit on the small stack. The outcome is stored in the job and checked by the test's
// own thread.
void* deepParse(void* arg) {
    auto* job = static_cast<DeepParse*>(arg);
    ScriptRun r;
    job->parsed = r.parse(job->text.c_str());
    job->message = r.message();
    return nullptr;
}

}  // namespace

// Scripts run on threads with small stacks: the deepest text the limit lets
// through parses on one. The stack given is generous for the sanitizer
// builds' larger frames; an unbounded recursion would need far more.
TEST(GrammarTest, DeepestTextsParseOnASmallStack) {
    const int n = Parser::kMaxNesting;
    // Each count is the most that the limit allows for its construct. A nested call takes two
    // levels, one for the link and one for the bracket content, hence the division by 2. An
    // assigned function takes three before its body begins, hence the division by 3. Whole-number
    // division rounds down, which keeps these texts within the limit.
    const std::string texts[] = {
        "x = " + repeat("(", n - 3) + "1" + repeat(")", n - 3) + ";",
        "x = " + repeat("[", n - 2) + repeat("]", n - 2) + ";",
        "x = " + repeat("f(", (n - 2) / 2) + repeat(")", (n - 2) / 2) + ";",
        repeat("{", n) + repeat("}", n),
        repeat("x = function() {", n / 3) + repeat("};", n / 3),
        "x = 1" + repeat(" + 1", n - 3) + ";",
        "x = a" + repeat(".b", n - 3) + ";",
    };
    for (const std::string& text : texts) {
        // The thread works on this local through a plain pointer, so the join below must come
        // before the end of the loop body, where the job is destroyed.
        DeepParse job;
        job.text = text;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 1024 * 1024);
        pthread_t thread;
        // If no thread was created there is nothing to join, and joining an unset handle is
        // undefined, so the test ends here in that case.
        ASSERT_EQ(pthread_create(&thread, &attr, deepParse, &job), 0);
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attr);
        // The parser's message tells a text refused by the nesting limit from one that failed for
        // another reason. A stack overflow would not get this far, as it ends the whole process.
        EXPECT_TRUE(job.parsed) << text.substr(0, 40) << ": " << job.message;
    }
}
