// The syntax tree: evaluation of the expression nodes that are neither
// operators nor calls, the references they give, the errors they record, the
// tree dump, and the data of the function classes. Trees are built by hand so
// each node's behaviour is seen on its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/scriptregistry.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

namespace {

// A value's text form; a string value's own characters.
std::string textOf(Translatable* object, Parser* parser) {
    // Strings are returned as held, without the quotes they get inside a container's text: a plain
    // "two" reads two, while an array shows [ "x" ]. Encoded strings, null strings and other types
    // go through toString.
    if (Any* v = dynamic_cast<Any*>(object)) {
        if (!v->isEncoded() && v->getType() == Any::kString && v->getString() != nullptr)
            return v->getString();
    }
    char* text = object->toString(parser);
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

Any undefinedValue() {
    Any v;
    v.setType(Any::kUndefined);
    return v;
}

// A prototype standing in for a registered script class.
class TestPrototype : public Translatable {
  public:
    bool isPrototype() const override { return true; }
    // Succeeds for whatever name it is given and returns the name as the result. A test that sees
    // a name refused therefore relies on the members registered for the class, not on this method.
    int callMemberFn(Parser*, Any** result, Translatable*, const char* name, Any**) override {
        *result = new Any(name);
        return 0;
    }
};

// Builds trees by hand over one global scope and a parser with no source text. The builders return
// raw nodes: a node set as a part of another is deleted with it, and the root has to end in
// value(), in valueText() or in a unique_ptr. Errors stay in the parser, where errorText() reads
// them.
class AstTest : public ::testing::Test {
  protected:
    AstTest() : scope(new VarSet(nullptr)), parser("test.js", "", &scope, 1, 0, false) {}
    // The registry is static and outlives the fixture, so a prototype such as "Date" would shadow
    // names in the tests that run later.
    ~AstTest() override { ScriptObjectRegistry::unregisterAll(); }

    VarSet* vars() { return static_cast<VarSet*>(scope.get()); }
    void define(const char* name, Any value) { vars()->define(name, new Any(value)); }
    // A variable holding a reference to `object`.
    void defineObject(const char* name, Translatable* object) {
        // A null `object` gives a reference to nothing, which is a different case from a null
        // value: MemberErrors expects 110 for the one and 123 for the other.
        vars()->define(name, new Any(object));
    }

    // Nodes, each located at its own line so errors show which one recorded.
    template <typename Node>
    Node* at(Node* node, int line) {
        Location where("test.js", line, 1);
        node->setLocation(&parser, &where);
        return node;
    }
    LiteralAstNode* literal(const Any& value, int kind, int line = 1) {
        // Kind and value are set independently, so a test can pair them freely: LITERAL_NULL with
        // the number 3, or STRING with an object reference.
        Token token;
        token.kind = kind;
        token.value = value;
        token.line = line;
        token.column = 1;
        LiteralAstNode* node = new LiteralAstNode(&token);
        node->setLocation(&parser, token);
        return node;
    }
    LiteralAstNode* number(int n, int line = 1) { return literal(Any(n), Token::INTEGER, line); }
    LiteralAstNode* string(const char* s, int line = 1) {
        return literal(Any(s), Token::STRING, line);
    }
    LiteralAstNode* boolean(bool b, int line = 1) { return literal(Any(b), Token::BOOL, line); }
    // A literal that holds a plain object reference, as a call's result does.
    LiteralAstNode* objectValue(Translatable* object, int line = 1) {
        return literal(Any(object), Token::STRING, line);
    }
    IdentAstNode* ident(const char* name, int line = 1) { return at(new IdentAstNode(name), line); }
    MemberDerefAstNode* member(ExprAstNode* object, const char* name, int line = 1) {
        MemberDerefAstNode* node = at(new MemberDerefAstNode, line);
        node->object = object;
        node->member = ident(name, line);
        return node;
    }
    ArrayDerefAstNode* element(ExprAstNode* base, ExprAstNode* index, int line = 1) {
        ArrayDerefAstNode* node = at(new ArrayDerefAstNode, line);
        node->base = base;
        // Adds one subscript; a[0][1] is one node with two of them, made by a further
        // addArrayOperation call.
        node->addArrayOperation(index);
        return node;
    }
    AssignmentExprAstNode* assign(ExprAstNode* target, ExprAstNode* value, int line = 1) {
        AssignmentExprAstNode* node = at(new AssignmentExprAstNode, line);
        node->left = target;
        node->right = value;
        return node;
    }
    template <typename Node>
    Node* binary(ExprAstNode* left, ExprAstNode* right, int line = 1) {
        Node* node = at(new Node, line);
        node->left = left;
        node->right = right;
        return node;
    }
    ObjectFactoryAstNode* array(std::initializer_list<ExprAstNode*> items, int line = 1) {
        ObjectFactoryAstNode* node =
            at(new ObjectFactoryAstNode(ObjectFactoryAstNode::kArray), line);
        for (ExprAstNode* item : items) node->add(nullptr, item);
        return node;
    }
    ObjectFactoryAstNode* object(std::initializer_list<std::pair<const char*, ExprAstNode*>> items,
                                 int line = 1) {
        ObjectFactoryAstNode* node =
            at(new ObjectFactoryAstNode(ObjectFactoryAstNode::kObject), line);
        for (auto& [name, item] : items) node->add(strdup(name), item);
        return node;
    }

    // Evaluates to a value: true with its text form, or false.
    bool value(ExprAstNode* node, std::string* text, int* tag = nullptr) {
        // Takes over the tree: it is deleted on each way out, so a caller that needs the node
        // again has to evaluate it directly.
        std::unique_ptr<ExprAstNode> owned(node);
        Any* raw = nullptr;
        bool ok = node->evaluateToValue(&parser, &raw);
        // Owned before `ok` is looked at, so that a value left behind by a failed evaluation is
        // released too.
        std::unique_ptr<Any> result(raw);
        if (!ok) return false;
        EXPECT_NE(result, nullptr);
        if (result == nullptr) return false;
        if (tag != nullptr) *tag = result->getType();
        *text = textOf(result.get(), &parser);
        return true;
    }
    std::string valueText(ExprAstNode* node) {
        std::string text;
        EXPECT_TRUE(value(node, &text)) << errorText();
        return text;
    }
    // "Type code line", or "none".
    std::string errorText() {
        Error* e = parser._error;
        if (e == nullptr) return "none";
        const Location* where = e->getTraceback()[0];
        return std::string(Error::typeName(e->getType())) + " " + std::to_string(e->getCode()) +
               " " + (where != nullptr ? std::to_string(where->getLine()) : "-");
    }
    std::string variableText(const char* name) {
        Any* v = vars()->get(name);
        return v == nullptr ? "(undefined variable)" : textOf(v, &parser);
    }

    // Declared before the parser, whose constructor takes its address: members are built in this
    // order and destroyed in reverse, so the scope exists for the parser's whole life.
    ObjRef scope;
    Parser parser;
};

TEST_F(AstTest, LiteralsGiveNewCopiesOfTheirValues) {
    struct Case {
        Any value;
        int kind;
        int tag;
    } cases[] = {
        {Any(7), Token::INTEGER, Any::kInt32},
        {Any(7LL), Token::LONG_INTEGER, Any::kInt64},
        {Any(1.5), Token::DOUBLE, Any::kDouble},
        {Any("text"), Token::STRING, Any::kString},
        {Any(true), Token::BOOL, Any::kBool},
        // null and undefined come from the kind, whatever the token holds
        {Any(3), Token::LITERAL_NULL, Any::kNull},
        {Any(3), Token::LITERAL_UNDEFINED, Any::kUndefined},
    };
    for (Case& c : cases) {
        std::unique_ptr<LiteralAstNode> node(literal(c.value, c.kind));
        // The first round's result is deleted before the second evaluation. A node that gave out
        // its own value instead of a copy would fail here.
        for (int round = 0; round < 2; round++) {
            Any* raw = nullptr;
            ASSERT_TRUE(node->evaluate(&parser, &raw));
            std::unique_ptr<Any> result(raw);
            EXPECT_EQ(result->getType(), c.tag) << c.kind;
            // The last two rows hold the number 3 but expect null and undefined, so there is no
            // equal value to compare with.
            if (c.tag == c.value.getType()) {
                EXPECT_TRUE(*result == c.value);
            }
        }
    }
    EXPECT_EQ(errorText(), "none");
}

TEST_F(AstTest, LocationFromATokenAtColumn0StandsAtColumn1) {
    Token token;
    token.line = 7;
    token.column = 0;
    IdentAstNode node("x");
    node.setLocation(&parser, token);
    ASSERT_NE(node.getLocation(), nullptr);
    EXPECT_STREQ(node.getLocation()->getSourceName(), "test.js");
    EXPECT_EQ(node.getLocation()->getLine(), 7);
    EXPECT_EQ(node.getLocation()->getColumn(), 1);
    // A second call replaces the first location, and a column of 4 is kept: the correction applies
    // to column 0.
    token.column = 4;
    node.setLocation(&parser, token);
    EXPECT_EQ(node.getLocation()->getColumn(), 4);
}

TEST_F(AstTest, NodeKindsReportTheirType) {
    std::unique_ptr<ExprAstNode> nodes[] = {
        std::unique_ptr<ExprAstNode>(number(1)), std::unique_ptr<ExprAstNode>(ident("x")),
        std::unique_ptr<ExprAstNode>(member(ident("a"), "b")),
        std::unique_ptr<ExprAstNode>(array({})), std::unique_ptr<ExprAstNode>(new FnCallAstNode)};
    EXPECT_EQ(nodes[0]->getType(), 2);
    EXPECT_EQ(nodes[1]->getType(), 2);
    EXPECT_EQ(nodes[2]->getType(), 1);
    EXPECT_EQ(nodes[3]->getType(), 0);
    EXPECT_EQ(nodes[4]->getType(), 0);
    // A literal and an identifier both report type 2, so isIdentifier is what tells them apart.
    EXPECT_FALSE(nodes[0]->isIdentifier());
    EXPECT_TRUE(nodes[1]->isIdentifier());
}

TEST_F(AstTest, IdentifierIsAReferenceReadWhenItsValueIsWanted) {
    define("x", Any(1));
    std::unique_ptr<IdentAstNode> node(ident("x"));
    Any* raw = nullptr;
    ASSERT_TRUE(node->evaluate(&parser, &raw));
    std::unique_ptr<Any> reference(raw);
    ASSERT_EQ(reference->getType(), Any::kReference);
    ASSERT_TRUE(reference->getRef()->get()->isAssignable());

    // The reference reads the variable when it is read, not when it was made.
    vars()->set("x", new Any(2));
    Any* read = nullptr;
    // purify reads through the reference and puts the value in `read`, which the caller then owns.
    ASSERT_TRUE(Assignable::purify(&parser, reference.get(), &read));
    std::unique_ptr<Any> readOwned(read);
    EXPECT_EQ(textOf(read, &parser), "2");

    // purify leaves a plain value alone.
    Any plain(5);
    Any* untouched = nullptr;
    EXPECT_TRUE(Assignable::purify(&parser, &plain, &untouched));
    // Null with a true result means there was nothing to read: the caller goes on using the value
    // it passed in.
    EXPECT_EQ(untouched, nullptr);
}

TEST_F(AstTest, UndeclaredIdentifierIsReferenceError46AtTheIdentifier) {
    std::string text;
    EXPECT_FALSE(value(ident("nope", 4), &text));
    EXPECT_EQ(errorText(), "ReferenceError 46 4");
    EXPECT_STREQ(parser._error->getMessage(), "Variable not defined");
}

TEST_F(AstTest, AssignmentWritesTheNearestScopeAndNeverCreatesAVariable) {
    std::string text;
    EXPECT_FALSE(value(assign(ident("x"), number(1), 3), &text));
    EXPECT_EQ(errorText(), "ReferenceError 46 3");
    EXPECT_EQ(vars()->get("x"), nullptr);
}

TEST_F(AstTest, ChainedAssignmentStoresInEveryTarget) {
    define("a", Any(0));
    define("b", Any(0));
    // An inner scope: the assignment reaches the outer variables.
    parser.push(1);
    // The inner assignment runs as the right operand of the outer one, so its result, 5, is what
    // `a` receives.
    EXPECT_EQ(valueText(assign(ident("a"), assign(ident("b"), number(5)))), "5");
    parser.pop();
    EXPECT_EQ(variableText("a"), "5");
    EXPECT_EQ(variableText("b"), "5");
}

TEST_F(AstTest, AssignmentOfAnUnreadableValueFailsAtTheRightOperand) {
    define("a", Any(0));
    std::string text;
    EXPECT_FALSE(value(assign(ident("a", 1), ident("missing", 2), 3), &text));
    EXPECT_EQ(errorText(), "ReferenceError 46 2");
    EXPECT_EQ(variableText("a"), "0");
}

TEST_F(AstTest, AssignmentToALiteralIsSyntaxError98) {
    std::string text;
    EXPECT_FALSE(value(assign(number(1, 2), number(2), 3), &text));
    EXPECT_EQ(errorText(), "SyntaxError 98 2");
}

TEST_F(AstTest, AssignmentToAnObjectLiteralIsRefusedWith100) {
    std::string text;
    EXPECT_FALSE(value(assign(array({number(1)}), number(2), 3), &text));
    EXPECT_EQ(errorText(), "ReferenceError 100 3");
}

// An identifier that counts its destructions.
class CountedIdent : public IdentAstNode {
  public:
    CountedIdent(int* count) : IdentAstNode("a"), _count(count) {}
    ~CountedIdent() override { ++*_count; }

  private:
    // Not owned; it has to outlive the node, whose destructor writes to it.
    int* _count;
};

TEST_F(AstTest, CompoundAssignmentDestroysTheSharedTargetOnce) {
    // a += 1: the addition's left operand is the assignment's own target.
    int destroyed = 0;
    CountedIdent* target = new CountedIdent(&destroyed);
    // `sum` and the assignment below hold the same pointer. If both deleted it, the second
    // deletion would touch freed memory.
    AddAstNode* sum = binary<AddAstNode>(target, number(1));
    delete assign(target, sum);
    EXPECT_EQ(destroyed, 1);
    // A plain assignment still deletes both of its operands.
    int plain = 0;
    delete assign(new CountedIdent(&plain),
                  binary<AddAstNode>(new CountedIdent(&plain), number(1)));
    // Two separate nodes, one under the assignment and one under the addition, so a destructor
    // that skipped the addition's left operand without comparing pointers would give 1.
    EXPECT_EQ(plain, 2);
}

TEST_F(AstTest, TypeofGivesTheTypeTextAndUndefinedForAnUndeclaredName) {
    define("s", Any("x"));
    struct Case {
        ExprAstNode* operand;
        const char* expected;
    } cases[] = {
        {number(1), "number"},
        {ident("s"), "string"},
        {boolean(false), "boolean"},
        {ident("nope"), "undefined"},
        {literal(Any(), Token::LITERAL_NULL), "object"},
        {array({}), "object"},
    };
    for (Case& c : cases) {
        TypeofAstNode* node = new TypeofAstNode;
        // The operands were built with the table; from here each belongs to its typeof node, which
        // value() deletes.
        node->operand = c.operand;
        int tag = 0;
        std::string text;
        ASSERT_TRUE(value(node, &text, &tag)) << c.expected;
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(tag, Any::kString);
        // typeof of an undeclared name drops the error it met
        EXPECT_EQ(errorText(), "none");
    }
}

TEST_F(AstTest, TypeofPassesOtherFailuresOn) {
    TypeofAstNode* node = at(new TypeofAstNode, 2);
    node->operand = member(number(1, 3), "x", 3);
    std::string text;
    EXPECT_FALSE(value(node, &text));
    EXPECT_EQ(errorText(), "SyntaxError 98 3");
}

// Nothing is converted to a boolean: 1, "a" and null are refused with 97, at the line of the
// condition, and a variable holding 1 fares no better than the literal.
TEST_F(AstTest, ConditionsTakeBooleansOnly) {
    define("t", Any(true));
    define("n", Any(1));
    struct Case {
        ExprAstNode* condition;
        bool ok;
        bool value;
        const char* error;
    } cases[] = {
        {boolean(true, 1), true, true, "none"},
        {ident("t", 1), true, true, "none"},
        {number(1, 2), false, false, "SyntaxError 97 2"},
        {string("a", 3), false, false, "SyntaxError 97 3"},
        {ident("n", 4), false, false, "SyntaxError 97 4"},
        {literal(Any(), Token::LITERAL_NULL, 5), false, false, "SyntaxError 97 5"},
        // A condition that cannot be read records why (the Part recorded
        // nothing).
        {ident("missing", 6), false, false, "ReferenceError 46 6"},
    };
    for (Case& c : cases) {
        // Clears the previous case's error; otherwise errorText() could report that one for the
        // case that follows.
        parser.recover();
        // expectBoolean leaves the node to its caller, so the loop deletes it.
        std::unique_ptr<ExprAstNode> owned(c.condition);
        bool v = false;
        EXPECT_EQ(ExprAstNode::expectBoolean(&parser, c.condition, &v), c.ok) << c.error;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(errorText(), c.error);
    }
}

TEST_F(AstTest, ExpectAssignableHandsOtherObjectsToTheCaller) {
    AnyArray* array = new AnyArray();
    ObjRef hold(array);
    std::unique_ptr<ExprAstNode> node(objectValue(array));
    ObjRef* assignable = nullptr;
    ObjRef* other = nullptr;
    EXPECT_FALSE(ExprAstNode::expectAssignable(&parser, node.get(), &assignable, &other));
    // The ObjRef handed out through `other` is the caller's to delete.
    std::unique_ptr<ObjRef> otherOwned(other);
    EXPECT_EQ(assignable, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->get(), array);
    // The call returned false without recording an error, so a caller that passes `other` has to
    // look at it before treating false as a failure.
    EXPECT_EQ(errorText(), "none");
    // Without `other` the same is SyntaxError 98.
    EXPECT_FALSE(ExprAstNode::expectAssignable(&parser, node.get(), &assignable, nullptr));
    EXPECT_EQ(errorText(), "SyntaxError 98 1");
}

TEST_F(AstTest, LogicalOperatorsSkipTheRightOperandWhenTheLeftDecides) {
    // The right operand would fail with ReferenceError 46 if it ran.
    EXPECT_EQ(valueText(binary<LogicalAndAstNode>(boolean(false), ident("missing"))), "false");
    EXPECT_EQ(valueText(binary<LogicalOrAstNode>(boolean(true), ident("missing"))), "true");
    EXPECT_EQ(errorText(), "none");
    EXPECT_EQ(valueText(binary<LogicalAndAstNode>(boolean(true), boolean(false))), "false");
    EXPECT_EQ(valueText(binary<LogicalOrAstNode>(boolean(false), boolean(true))), "true");
    std::string text;
    EXPECT_FALSE(value(binary<LogicalOrAstNode>(boolean(false), number(0, 7)), &text));
    EXPECT_EQ(errorText(), "SyntaxError 97 7");
}

TEST_F(AstTest, ConditionalGivesTheChosenResultEvenAReference) {
    define("a", Any(1));
    define("b", Any(2));
    // The chosen branch is passed on unread, so the assignment receives the reference to b and can
    // store through it; b becomes 9 and a keeps 1.
    ConditionalExpressionAstNode* choose = at(new ConditionalExpressionAstNode, 1);
    choose->condition = boolean(false);
    choose->thenExpression = ident("a");
    choose->elseExpression = ident("b");
    // (c ? a : b) = 9 writes b.
    EXPECT_EQ(valueText(assign(choose, number(9))), "9");
    EXPECT_EQ(variableText("a"), "1");
    EXPECT_EQ(variableText("b"), "9");

    ConditionalExpressionAstNode* bad = at(new ConditionalExpressionAstNode, 1);
    bad->condition = number(1, 4);
    bad->thenExpression = number(1);
    bad->elseExpression = number(2);
    std::string text;
    EXPECT_FALSE(value(bad, &text));
    EXPECT_EQ(errorText(), "SyntaxError 97 4");
}

TEST_F(AstTest, ArrayAndObjectLiteralsBuildNewContainers) {
    int tag = 0;
    std::string text;
    ASSERT_TRUE(value(array({number(10), string("x"), boolean(true)}), &text, &tag));
    EXPECT_EQ(tag, Any::kReference);
    EXPECT_EQ(text, "[ 10, \"x\", true ]");

    Any* raw = nullptr;
    // Kept in a unique_ptr rather than passed to value(), because the same node is evaluated
    // twice.
    std::unique_ptr<ExprAstNode> literal(object({{"a", number(1)}, {"b", string("two")}}));
    ASSERT_TRUE(literal->evaluateToValue(&parser, &raw));
    std::unique_ptr<Any> result(raw);
    Attributes* attributes = dynamic_cast<Attributes*>(result->getRef()->get());
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->size(), 2);
    EXPECT_EQ(textOf(attributes->getAttribute("b"), &parser), "two");
    // The members carry display hint 0.
    EXPECT_EQ(attributes->getDisplayHint("b"), 0);
    // Each evaluation builds a new container.
    Any* again = nullptr;
    ASSERT_TRUE(literal->evaluateToValue(&parser, &again));
    std::unique_ptr<Any> againOwned(again);
    // `result` still holds the first container here, so its memory can't have been reused and
    // different addresses do mean different containers.
    EXPECT_NE(again->getRef()->get(), attributes);
}

TEST_F(AstTest, ALiteralWithAFailingEntryFailsWhole) {
    std::string text;
    EXPECT_FALSE(value(array({number(1), ident("missing", 2), number(3)}), &text));
    EXPECT_EQ(errorText(), "ReferenceError 46 2");
}

TEST_F(AstTest, ElementOfALiteralArray) {
    // No variable refers to this array, so the evaluation itself has to keep it alive until
    // element 1 has been read.
    EXPECT_EQ(valueText(element(array({number(10), number(20), number(30)}), number(1))), "20");
}

TEST_F(AstTest, ElementIndexIsReadAtEachReadAndWrite) {
    AnyArray* a = new AnyArray();
    for (int i = 0; i < 3; i++) a->append(new Any(i * 10));
    defineObject("a", a);
    define("i", Any(0));
    // Declared before `reference`, so it is destroyed after it: the index expression belongs to
    // this node and is evaluated again through the reference.
    std::unique_ptr<ArrayDerefAstNode> node(element(ident("a"), ident("i")));
    Any* raw = nullptr;
    ASSERT_TRUE(node->evaluate(&parser, &raw));
    std::unique_ptr<Any> reference(raw);
    Assignable* target = static_cast<Assignable*>(reference->getRef()->get());

    // The reference was made while i was 0. With i now 2 it reads 20 and stores 99 at index 2; the
    // next change sends 55 to index 1.
    vars()->set("i", new Any(2));
    Any* read = nullptr;
    ASSERT_EQ(target->get(&parser, &read), 0);
    EXPECT_EQ(textOf(read, &parser), "20");
    delete read;
    Any* stored = new Any(99);
    ASSERT_EQ(target->set(&parser, stored), 0);  // the array took it
    vars()->set("i", new Any(1));
    ASSERT_EQ(target->set(&parser, new Any(55)), 0);
    EXPECT_EQ(textOf(a, &parser), "[ 0, 55, 99 ]");
}

TEST_F(AstTest, NestedElementReadsTheOuterAndRefersToTheInner) {
    AnyArray* outer = new AnyArray();
    AnyArray* inner = new AnyArray();
    inner->append(new Any(1));
    inner->append(new Any(2));
    outer->append(new Any(static_cast<Translatable*>(inner)));
    defineObject("a", outer);
    ArrayDerefAstNode* node = element(ident("a"), number(0));
    // Forms a[0][1]. Element 0 is read to reach `inner`, and the last subscript alone becomes the
    // target of the store.
    node->addArrayOperation(number(1));
    EXPECT_EQ(valueText(assign(node, number(5))), "5");
    // `inner` is changed in place; a copy taken while reading a[0] would leave it at [ 1, 2 ].
    EXPECT_EQ(textOf(inner, &parser), "[ 1, 5 ]");
}

TEST_F(AstTest, ElementErrors) {
    Attributes* attributes = new Attributes();
    ObjRef holdAttributes(attributes);
    AnyArray* array = new AnyArray();
    array->append(new Any(4));
    // The table is built in full before its first row runs, so the test holds both objects itself
    // until the last row is done.
    ObjRef holdArray(array);
    define("n", Any(3));
    defineObject("a", array);
    struct Case {
        ExprAstNode* node;
        const char* error;
    } cases[] = {
        // an element of a call's array result works; of another object it does not
        {element(objectValue(array), number(0)), "none"},
        {element(objectValue(attributes, 2), number(0), 3), "TypeError 110 3"},
        // a plain value has no elements: the base records 98 first
        {element(number(5, 4), number(0), 5), "SyntaxError 98 4"},
        // a variable holding a number
        {element(ident("n"), number(0), 6), "TypeError 100 6"},
        // the variable cannot be read
        {element(ident("missing"), number(0), 7), "TypeError 46 7"},
        // the index cannot be read when the element is
        {element(ident("a"), ident("missing", 8), 9), "ReferenceError 46 9"},
        {assign(element(ident("a"), ident("missing", 10), 11), number(1), 12),
         "ReferenceError 46 12"},
    };
    for (Case& c : cases) {
        parser.recover();
        std::string text;
        // The result is ignored because the first row succeeds; the error text, "none" for that
        // row, is what is compared.
        value(c.node, &text);
        EXPECT_EQ(errorText(), c.error);
    }
}

TEST_F(AstTest, MemberOfAVariableObjectCanBeAssigned) {
    Attributes* o = new Attributes();
    o->addAttribute("x", new Any(1), 0);
    defineObject("o", o);
    EXPECT_EQ(valueText(member(ident("o"), "x")), "1");
    // A member reached through a variable is itself a reference, so the store gets to the object:
    // both the result and the attribute are 5.
    EXPECT_EQ(valueText(assign(member(ident("o"), "x"), number(5))), "5");
    EXPECT_EQ(textOf(o->getAttribute("x"), &parser), "5");
}

TEST_F(AstTest, MemberOfAPlainObjectIsAValue) {
    // f().x reads the member, and f().x = 5 cannot assign.
    Attributes* o = new Attributes();
    o->addAttribute("x", new Any(1), 0);
    ObjRef hold(o);
    EXPECT_EQ(valueText(member(objectValue(o), "x")), "1");
    std::string text;
    EXPECT_FALSE(value(assign(member(objectValue(o), "x", 2), number(5), 3), &text));
    EXPECT_EQ(errorText(), "SyntaxError 98 2");
    EXPECT_EQ(textOf(o->getAttribute("x"), &parser), "1");
}

TEST_F(AstTest, MemberOfAStringValue) {
    define("s", Any("abc"));
    // Works because the base is a variable: the same access on a literal is refused with 98, as
    // MembersOfValuesThatAreNoReferences shows.
    EXPECT_EQ(valueText(member(ident("s"), "length")), "3");
}

TEST_F(AstTest, MemberErrors) {
    define("nothing", Any());
    define("n", Any(3));
    defineObject("nowhere", nullptr);
    MemberDerefAstNode* notAnIdentifier = at(new MemberDerefAstNode, 8);
    notAnIdentifier->object = ident("n");
    notAnIdentifier->member = number(1);
    struct Case {
        ExprAstNode* node;
        const char* error;
    } cases[] = {
        {member(ident("nothing"), "x", 2), "ReferenceError 123 2"},
        {member(ident("missing"), "x", 3), "ReferenceError 46 3"},
        // a literal's member: the literal records 98 first
        {member(number(1, 4), "x", 5), "SyntaxError 98 4"},
        {member(objectValue(nullptr), "x", 6), "TypeError 110 6"},
        // a variable that refers to no object
        {member(ident("nowhere"), "x", 9), "TypeError 110 9"},
        // The Part recorded nothing for these two.
        {member(ident("n"), "x", 7), "ReferenceError 50 7"},
        {notAnIdentifier, "SyntaxError 45 8"},
    };
    for (Case& c : cases) {
        parser.recover();
        std::string text;
        EXPECT_FALSE(value(c.node, &text)) << c.error;
        EXPECT_EQ(errorText(), c.error);
    }
}

TEST_F(AstTest, RegisteredClassNameWinsOverVariablesAndMembers) {
    TestPrototype* prototype = new TestPrototype();
    ScriptObjectRegistry::registerObject(9300, "Date", prototype, false);
    // The variable and the member below are decoys holding 1 and 2. If either were found before
    // the registered class, the result would be a number and not a reference.
    define("Date", Any(1));
    Attributes* o = new Attributes();
    o->addAttribute("Date", new Any(2), 0);
    defineObject("o", o);
    for (ExprAstNode* node : {static_cast<ExprAstNode*>(ident("Date")),
                              static_cast<ExprAstNode*>(member(ident("o"), "Date"))}) {
        Any* raw = nullptr;
        std::unique_ptr<ExprAstNode> owned(node);
        ASSERT_TRUE(node->evaluateToValue(&parser, &raw));
        std::unique_ptr<Any> result(raw);
        ASSERT_EQ(result->getType(), Any::kReference);
        EXPECT_EQ(result->getRef()->get(), prototype);
    }
}

TEST_F(AstTest, MemberFunctionOfAValueIsABoundShadowFunction) {
    TestPrototype* prototype = new TestPrototype();
    // Registered under Any's own object id, this prototype is the one that serves the string in
    // `s`, as getPrototype() confirms below.
    ScriptObjectRegistry::registerObject(Any::kObjectId, "Value", prototype, false);
    // registerMembers gets a pointer and no count, so the 0 ends the list.
    static const int members[] = {4 /* charAt */, 0};
    ScriptObjectRegistry::registerMembers("Value", members);
    define("s", Any("abc"));

    Any* raw = nullptr;
    std::unique_ptr<ExprAstNode> node(member(ident("s"), "charAt"));
    ASSERT_TRUE(node->evaluateToValue(&parser, &raw)) << errorText();
    std::unique_ptr<Any> result(raw);
    FunctionObject* function = nullptr;
    ASSERT_TRUE(result->convertToFunction(&function));
    ShadowFunction* shadow = dynamic_cast<ShadowFunction*>(function);
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->getPrototype(), prototype);
    EXPECT_STREQ(shadow->getMemberName(), "charAt");
    // The bound value outlives the member access that read it.
    EXPECT_EQ(textOf(shadow->getObject(), &parser), "abc");
    Any* name = nullptr;
    ASSERT_EQ(shadow->getField(&parser, &name, "name"), 0);
    EXPECT_EQ(textOf(name, &parser), "charAt");
    delete name;
    // A name the prototype does not serve stays a failed read.
    parser.recover();
    std::string text;
    // callMemberFn above accepts whatever name it gets, so the refusal shows that the registered
    // list, with charAt alone in it, decides what can be bound.
    EXPECT_FALSE(value(member(ident("s"), "nosuch", 3), &text));
    EXPECT_EQ(errorText(), "ReferenceError 50 3");
    // A null value has no members, not even the prototype's functions.
    define("z", Any());
    parser.recover();
    EXPECT_FALSE(value(member(ident("z"), "charAt", 4), &text));
    EXPECT_EQ(errorText(), "ReferenceError 123 4");
}

// A container literal builds a new object per evaluation; a function node instead refers both
// times to the Function it was given.
TEST_F(AstTest, FunctionExpressionRefersToOneFunctionEachTime) {
    Function* f = new Function();
    std::unique_ptr<ObjectAstNode> node(new ObjectAstNode(f));
    Any* first = nullptr;
    Any* second = nullptr;
    ASSERT_TRUE(node->evaluateToValue(&parser, &first));
    ASSERT_TRUE(node->evaluateToValue(&parser, &second));
    std::unique_ptr<Any> a(first), b(second);
    EXPECT_EQ(a->getRef()->get(), f);
    EXPECT_EQ(b->getRef()->get(), f);
    EXPECT_STREQ(a->getTypeOf(&parser), "function");
}

TEST_F(AstTest, FunctionDataFieldsAndText) {
    Function* f = new Function();
    ObjRef hold(f);
    // A successful getField stores a value the caller deletes, so `v` is released before it is
    // used again.
    Any* v = nullptr;
    ASSERT_EQ(f->getField(&parser, &v, "name"), 0);
    EXPECT_EQ(textOf(v, &parser), "<anonymous>");
    delete v;
    f->setName("add");
    f->addArgument("a");
    f->addArgument("b");
    Location where("lib.js", 3, 5);
    f->setLocation(&where);
    f->setBody(new StmtListAstNode(1));
    f->setBody(new StmtListAstNode(1));  // the first body is deleted
    ASSERT_EQ(f->getField(&parser, &v, "name"), 0);
    EXPECT_EQ(textOf(v, &parser), "add");
    delete v;
    ASSERT_EQ(f->getField(&parser, &v, "length"), 0);
    EXPECT_EQ(v->getType(), Any::kInt32);
    EXPECT_EQ(v->getInt32(), 2);
    delete v;
    EXPECT_STREQ(f->getArgument(1), "b");
    // An index past the last argument gives null, not an error.
    EXPECT_EQ(f->getArgument(2), nullptr);
    EXPECT_EQ(textOf(f, &parser), "add (lib.js:3:5)");
    EXPECT_EQ(f->getObjectID(), 9224);
    // An unknown field is reported by the return value, 50, the code that MemberErrors sees as a
    // ReferenceError.
    EXPECT_EQ(f->getField(&parser, &v, "other"), 50);

    NativeFunction native;
    ASSERT_EQ(native.getField(&parser, &v, "prototype"), 0);
    EXPECT_EQ(v->getType(), Any::kUndefined);
    delete v;
    EXPECT_EQ(native.getObjectID(), -1);
    EXPECT_EQ(IsSetFunction().getObjectID(), 9831);
    EXPECT_EQ(EvalFunction().getObjectID(), -1);
}

TEST_F(AstTest, FunctionTextIsBounded) {
    Function f;
    // The name alone is longer than the text may be. What comes back is cut to 4095 characters,
    // 4096 bytes with the terminator, and is still terminated, as strlen requires.
    std::string longName(10000, 'n');
    f.setName(longName.c_str());
    char* text = f.toString(&parser);
    EXPECT_EQ(strlen(text), 4095u);
    free(text);
}

// The dump: written at level 2 to the parser's trace output.
class AstDumpTest : public AstTest {
  protected:
    AstDumpTest() {
        parser._traceLevel = 2;
        parser._traceOutput = &trace;
    }
    // Deletes the tree and returns the text this one dump added. The trace keeps growing over a
    // test, so `_seen` marks where the previous dump ended: after 40 characters, the next call
    // returns those from index 40 on.
    std::string dumped(AstNode* node) {
        std::unique_ptr<AstNode> owned(node);
        // The indentation is a static shared by the nodes. A dump that did not restore it would
        // shift those that follow, in later tests too.
        int indent = AstNode::_indent;
        node->dump(&parser);
        EXPECT_EQ(AstNode::_indent, indent);
        StringBuilder* b = trace.getBuilder();
        std::string all = b != nullptr && b->get() != nullptr ? b->get() : "";
        std::string out = all.substr(_seen);
        _seen = all.size();
        return out;
    }
    size_t _seen = 0;
    MemoryFile trace;
};

TEST_F(AstDumpTest, ExpressionTree) {
    // a = -x[1] + (c ? "s" : null)
    ArrayDerefAstNode* index = element(ident("x", 2), number(1, 3), 2);
    NegativeAstNode* negative = at(new NegativeAstNode, 2);
    negative->operand = index;
    // Its parts belong at 12 spaces, one level below its own 8. The dump indents the first line of
    // a part twice, so they stand at 24 in the expected text.
    ConditionalExpressionAstNode* choose = at(new ConditionalExpressionAstNode, 4);
    choose->condition = ident("c", 4);
    choose->thenExpression = string("s", 4);
    choose->elseExpression = literal(Any(), Token::LITERAL_NULL, 4);
    AddAstNode* sum = at(new AddAstNode(OP_PLUS), 2);
    sum->left = negative;
    sum->right = choose;
    EXPECT_EQ(dumped(assign(ident("a"), sum)),
              "'=' assign (test.js:1:1)\n"
              "    identifier: 'a' (test.js:1:1)\n"
              "    '+' additive (test.js:2:1)\n"
              "        '-' negative (test.js:2:1)\n"
              "            '[' array/map dereference (test.js:2:1)\n"
              "                identifier: 'x' (test.js:2:1)\n"
              "                index 0: \n"
              "                    literal: 1 (test.js:3:1)\n"
              "        '? conditional (test.js:4:1)\n"
              "                        identifier: 'c' (test.js:4:1)\n"
              "                        literal: \"s\" (test.js:4:1)\n"
              "                        literal: null (test.js:4:1)\n");
}

TEST_F(AstDumpTest, OperatorHeaders) {
    struct Case {
        BinaryExprAstNode* node;
        const char* header;
    } cases[] = {
        {new MulAstNode(OP_MODULO), "'%' multiplicative"},
        {new AddAstNode(OP_MINUS), "'-' additive"},
        {new ShiftAstNode(OP_SHIFT_RIGHT_UNSIGNED), "'>>>' shift"},
        {new CompareAstNode(OP_LESS_EQUAL), "'<=' compare"},
        {new EqualsAstNode(OP_NOT_IDENTICAL), "'!==' equal"},
        {new BitwiseAndAstNode, "'&' bitwise and"},
        {new BitwiseXorAstNode, "'^' bitwise xor"},
        {new BitwiseOrAstNode, "'|' bitwise or"},
        {new LogicalAndAstNode, "'&&' logical and"},
        {new LogicalOrAstNode, "'||' logical or"},
    };
    for (Case& c : cases) {
        c.node->left = ident("l");
        c.node->right = number(2);
        EXPECT_EQ(dumped(at(c.node, 9)), std::string(c.header) +
                                             " (test.js:9:1)\n"
                                             "    identifier: 'l' (test.js:1:1)\n"
                                             "    literal: 2 (test.js:1:1)\n");
    }
    IncrementAstNode* pre = at(new IncrementAstNode(true), 1);
    pre->operand = ident("i");
    EXPECT_EQ(dumped(pre), "'++' pre increment (test.js:1:1)\n    identifier: 'i' (test.js:1:1)\n");
    DecrementAstNode* post = at(new DecrementAstNode(false), 1);
    post->operand = ident("i");
    EXPECT_EQ(dumped(post),
              "'--' post decrement (test.js:1:1)\n    identifier: 'i' (test.js:1:1)\n");
    // ~ keeps the base dump, written at level 1 only.
    BitwiseNotAstNode* complement = at(new BitwiseNotAstNode, 1);
    complement->operand = ident("i");
    EXPECT_EQ(dumped(complement), "");
    // Stays lowered for the rest of the test, so dumps at level 2 have to come before this line.
    parser._traceLevel = 1;
    BitwiseNotAstNode* again = at(new BitwiseNotAstNode, 1);
    EXPECT_EQ(dumped(again), "ERROR: virtual dump() called in AstNode\n");
    EXPECT_STREQ(opNameOf(57), "OP_DECLARE");
    EXPECT_STREQ(opNameOf(58), "?");
}

TEST_F(AstDumpTest, LiteralsCallsAndFunctions) {
    FnCallAstNode* call = at(new FnCallAstNode, 1);
    call->object = member(ident("o"), "m");
    call->addArgument(number(1));
    call->addArgument(object({{"k", string("v")}}));
    EXPECT_EQ(dumped(call),
              "call: (test.js:1:1)\n"
              "    function: \n"
              "        '.' property dereference  (test.js:1:1)\n"
              "            identifier: 'o' (test.js:1:1)\n"
              "            identifier: 'm' (test.js:1:1)\n"
              "    arg 0: \n"
              "        literal: 1 (test.js:1:1)\n"
              "    arg 1: \n"
              "        object: (test.js:1:1)\n"
              "            k:\n"
              "                literal: \"v\" (test.js:1:1)\n");

    FnCallAstNode* construct = at(new FnCallAstNode, 2);
    // A construction names its class in `className` and leaves `object` unset, which the dump
    // shows as null under "function:".
    construct->isNew = true;
    construct->className = strdup("a.B");
    EXPECT_EQ(dumped(construct),
              "call: new 'a.B' (test.js:2:1)\n"
              "    function: \n"
              "        null\n"
              "    arg <no arguments>\n");

    Function* f = new Function();
    f->setName("f");
    Location where("test.js", 5, 3);
    // The function has a location apart from that of the node holding it: the dump prints 7:1 for
    // the node and 5:3 for the function.
    f->setLocation(&where);
    StmtListAstNode* body = at(new StmtListAstNode(1), 5);
    body->addStatement(at(new ReturnStmtAstNode(ident("x", 6)), 6));
    f->setBody(body);
    EXPECT_EQ(dumped(at(new ObjectAstNode(f), 7)),
              "function: (test.js:7:1)\n"
              "    f (test.js:5:3)\n"
              "body:\n"
              "    '{' statement list (test.js:5:1)\n"
              "        return (test.js:6:1)\n"
              "            identifier: 'x' (test.js:6:1)\n");

    EXPECT_EQ(dumped(array({number(1), literal(undefinedValue(), Token::LITERAL_UNDEFINED)})),
              "array: (test.js:1:1)\n"
              "    literal: 1 (test.js:1:1)\n"
              "    literal: undefined (test.js:1:1)\n");
}

TEST_F(AstDumpTest, NodeWithoutLocationWarnsOnStandardOutput) {
    // The warning goes to the process's standard output and not to the trace, so capturing has to
    // begin before the dump. The trace line then lacks the usual location in brackets.
    testing::internal::CaptureStdout();
    std::string dump = dumped(new IdentAstNode("x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nWARNING: location is null\n");
    EXPECT_EQ(dump, "identifier: 'x'\n");
}

TEST_F(AstDumpTest, Statements) {
    StmtListAstNode* list = at(new StmtListAstNode(0), 1);
    LetOrVarAstNode* let = at(new LetOrVarAstNode("x", number(1), LetOrVarAstNode::kLet), 1);
    OutputStmt* text = at(new OutputStmt(strdup("<p>")), 1);
    // A lead is dumped before the statement that carries it and at the same depth, so <output>
    // comes ahead of the let statement.
    let->lead = text;
    list->addStatement(let);

    IfStmtAstNode* branch = at(new IfStmtAstNode, 2);
    branch->append(new StmtHelperEntry(ident("c", 2), at(new FlowStmtAstNode(10), 2)));
    // An entry without a condition is the else branch. The numbers 10 and 13 come out as 'break'
    // and 'continue' in the dump.
    branch->append(new StmtHelperEntry(nullptr, at(new FlowStmtAstNode(13), 3)));
    LabelList* labels = new LabelList();
    labels->add(new Any(1));
    labels->add(new Any("two"));
    // Labels print ahead of their statement, the last one added first: 1 and then "two" were
    // added, and the line reads "two" 1. The flag adds the "default:" line.
    list->addStatementWithCase(branch, labels, true);

    WhileStmtAstNode* loop = at(new WhileStmtAstNode, 4);
    loop->condition = boolean(true, 4);
    loop->body = at(new AssignmentStmtAstNode(ident("y", 4)), 4);
    list->addStatement(loop);

    // The for dump writes a label and its part on one line, so the part's indentation shows after
    // "init:". The body has no label.
    ForStmtAstNode* count = at(new ForStmtAstNode, 5);
    count->initialiser = at(new LetOrVarAstNode("i", nullptr, LetOrVarAstNode::kVar), 5);
    count->condition = ident("k", 5);
    count->update = ident("u", 5);
    count->body = at(new StmtListAstNode(1), 5);
    list->addStatement(count);

    SwitchStmtAstNode* pick = at(new SwitchStmtAstNode, 6);
    pick->value = ident("v", 6);
    pick->body = at(new StmtListAstNode(0), 6);
    list->addStatement(pick);

    DoWhileStmtAstNode* again = at(new DoWhileStmtAstNode, 7);
    again->condition = boolean(false, 7);
    // The expression form of an output statement prints its header alone; the identifier e does
    // not appear in the dump.
    again->body = at(new OutputStmt(nullptr, ident("e", 7)), 7);
    list->addStatement(again);

    EXPECT_EQ(dumped(list),
              "'{' statement list (test.js:1:1)\n"
              "    <output> (test.js:1:1)\n"
              "    \"<p>\"\n"
              "    let statement (test.js:1:1)\n"
              "        variable: 'x'\n"
              "        value:\n"
              "            literal: 1 (test.js:1:1)\n"
              "    case... \"two\" 1\n"
              "    default:\n"
              "    'if' (test.js:2:1)\n"
              "        expr: \n"
              "            identifier: 'c' (test.js:2:1)\n"
              "        stmt:\n"
              "            'break' (test.js:2:1)\n"
              "        expr: <else>\n"
              "        stmt:\n"
              "            'continue' (test.js:3:1)\n"
              "    'while' (test.js:4:1)\n"
              "        expr: \n"
              "            literal: true (test.js:4:1)\n"
              "        stmt:\n"
              "            assignment statement (test.js:4:1)\n"
              "                identifier: 'y' (test.js:4:1)\n"
              "    'for' (test.js:5:1)\n"
              "        init:             var statement (test.js:5:1)\n"
              "                variable: 'i'\n"
              "        condition:             identifier: 'k' (test.js:5:1)\n"
              "        final:             identifier: 'u' (test.js:5:1)\n"
              "            '{' statement list (test.js:5:1)\n"
              "    'switch' (test.js:6:1)\n"
              "        expr: \n"
              "            identifier: 'v' (test.js:6:1)\n"
              "        stmt:\n"
              "            '{' statement list (test.js:6:1)\n"
              "    'do-while' (test.js:7:1)\n"
              "        expr: \n"
              "            literal: false (test.js:7:1)\n"
              "        stmt:\n"
              "            <output expr> (test.js:7:1)\n");
}

TEST_F(AstTest, LabelListMatchesByValue) {
    LabelList labels;
    EXPECT_FALSE(labels.contains(nullptr));
    // A separate object from the one stored below, so a match has to come from comparing values,
    // not pointers.
    Any one(1);
    EXPECT_FALSE(labels.contains(&one));
    labels.add(new Any("a"));
    labels.add(new Any(1));
    EXPECT_TRUE(labels.contains(&one));
    Any other(2);
    EXPECT_FALSE(labels.contains(&other));
    EXPECT_FALSE(labels.contains(nullptr));
}

}  // namespace

// The same behaviours through the parser: expressions over a global scope.
class AstScriptTest : public ::testing::Test {
  protected:
    // Needed before a script assigns to a name, because assignment does not create variables.
    void declare(const char* name) { r.define(name, new Any()); }
    // One scope per test: what an eval stores is there for the next eval in the same test.
    ScriptRun r;
};

TEST_F(AstScriptTest, UndeclaredNamesFailExceptUnderTypeof) {
    EXPECT_FALSE(r.eval("nope"));
    EXPECT_EQ(r.code(), 46);
    EXPECT_EQ(r.where(), "1:1");
    // The first 36 characters are the type and the message; what may follow them is left out of
    // the comparison.
    EXPECT_EQ(r.error().substr(0, 36), "ReferenceError: Variable not defined");

    ASSERT_TRUE(r.eval("typeof nope")) << r.error();
    EXPECT_EQ(r.result(), "\"undefined\"");
    EXPECT_EQ(r.error(), "");

    EXPECT_FALSE(r.eval("nope = 1"));
    EXPECT_EQ(r.code(), 46);
    EXPECT_EQ(r.var("nope"), "<unset>");
}

TEST_F(AstScriptTest, ElementsAndMembersReadAndWrite) {
    declare("a");
    declare("i");
    declare("o");
    ASSERT_TRUE(r.eval("[10, 20, 30][1]")) << r.error();
    EXPECT_EQ(r.result(), "20");

    ASSERT_TRUE(r.eval("a = [[1, 2], [3, 4]]")) << r.error();
    ASSERT_TRUE(r.eval("i = 1")) << r.error();
    // With i at 1 this writes row 1, column 0, so [ 3, 4 ] becomes [ 5, 4 ]. The read below has i
    // as its second subscript and reaches row 0, column 1, which is 2.
    ASSERT_TRUE(r.eval("a[i][0] = 5")) << r.error();
    EXPECT_EQ(r.result(), "5");
    EXPECT_EQ(r.var("a"), "[ [ 1, 2 ], [ 5, 4 ] ]");
    ASSERT_TRUE(r.eval("a[0][i]")) << r.error();
    EXPECT_EQ(r.result(), "2");

    ASSERT_TRUE(r.eval("o = {\"x\": 1, \"y\": \"two\"}")) << r.error();
    ASSERT_TRUE(r.eval("o.x = o.y")) << r.error();
    ASSERT_TRUE(r.eval("o.x")) << r.error();
    EXPECT_EQ(r.result(), "\"two\"");
    // A string index on an object names the same member as the dot form, which reads the 3 back.
    ASSERT_TRUE(r.eval("o[\"y\"] = 3")) << r.error();
    ASSERT_TRUE(r.eval("o.y")) << r.error();
    EXPECT_EQ(r.result(), "3");
}

TEST_F(AstScriptTest, ChainedAssignmentGivesTheValue) {
    declare("a");
    declare("b");
    ASSERT_TRUE(r.eval("a = b = \"v\"")) << r.error();
    EXPECT_EQ(r.result(), "\"v\"");
    EXPECT_EQ(r.var("a"), "\"v\"");
    EXPECT_EQ(r.var("b"), "\"v\"");
}

TEST_F(AstScriptTest, LogicalOperatorsAndConditionals) {
    declare("c");
    // The right operands would fail (an undeclared name) if they ran.
    ASSERT_TRUE(r.eval("false && nope")) << r.error();
    EXPECT_EQ(r.result(), "false");
    ASSERT_TRUE(r.eval("true || nope")) << r.error();
    EXPECT_EQ(r.result(), "true");
    ASSERT_TRUE(r.eval("true ? \"yes\" : nope")) << r.error();
    EXPECT_EQ(r.result(), "\"yes\"");

    ASSERT_TRUE(r.eval("c = 1")) << r.error();
    EXPECT_FALSE(r.eval("c ? 1 : 2"));
    EXPECT_EQ(r.code(), 97);
    EXPECT_EQ(r.error().substr(0, 35), "SyntaxError: Expected boolean value");
    EXPECT_FALSE(r.eval("true && \"a\""));
    EXPECT_EQ(r.code(), 97);
    // Column 9 is where the string starts in `true && "a"`, so the error points to the right
    // operand and not to the operator at column 6.
    EXPECT_EQ(r.where(), "1:9");
}

TEST_F(AstScriptTest, MembersOfValuesThatAreNoReferences) {
    declare("n");
    declare("s");
    ASSERT_TRUE(r.eval("n = null")) << r.error();
    EXPECT_FALSE(r.eval("n.x"));
    EXPECT_EQ(r.code(), 123);
    EXPECT_EQ(r.message(), "Cannot read property of undefined or null object");
    EXPECT_FALSE(r.eval("(1).x = 2"));
    EXPECT_EQ(r.code(), 98);
    // A literal is no reference: its members are reached only by calls.
    EXPECT_FALSE(r.eval("\"abc\".length"));
    EXPECT_EQ(r.code(), 98);
    ASSERT_TRUE(r.eval("s = \"abc\"")) << r.error();
    ASSERT_TRUE(r.eval("s.length")) << r.error();
    EXPECT_EQ(r.result(), "3");
}

TEST_F(AstScriptTest, ParsedTreeDump) {
    // The names a, c and d are not declared. The tree is parsed and dumped without being
    // evaluated, so no read can fail.
    ASSERT_TRUE(r.parse("a.b[1] = c ? {\"k\": true} : typeof d", ScriptRun::kExpression))
        << r.error();
    // Positions differ by kind of node: the assignment is at its = in column 8, the element at the
    // [ in column 4, the member access at the dot in column 2. The conditional stands at column
    // 10, where its condition starts, not at the ? in column 12.
    EXPECT_EQ(r.dump(),
              "'=' assign (test:1:8)\n"
              "    '[' array/map dereference (test:1:4)\n"
              "        '.' property dereference  (test:1:2)\n"
              "            identifier: 'a' (test:1:1)\n"
              "            identifier: 'b' (test:1:3)\n"
              "        index 0: \n"
              "            literal: 1 (test:1:5)\n"
              // each part's first line is indented twice
              "    '? conditional (test:1:10)\n"
              "                identifier: 'c' (test:1:10)\n"
              "                object: (test:1:14)\n"
              "            k:\n"
              "                literal: true (test:1:20)\n"
              "                'typeof' (test:1:28)\n"
              "            identifier: 'd' (test:1:35)\n");
}
