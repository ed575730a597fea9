#!/usr/bin/env python3
"""Writes random scripts for compare.sh: calls and scopes above all
(parameters named like outer variables, nested functions, eval of var
declarations, recursion, function values, missing and surplus arguments,
scopes used again by later calls, errors unwinding through calls).

    gen.py OUTDIR COUNT [SEED]
"""
import os
import random
import sys

NAMES = ["a", "b", "n", "r", "x", "fib", "i", "k", "acc", "s", "longer_name_for_a_slot_x"]


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.funcs = []
        self.depth = 0

    def name(self):
        return self.r.choice(NAMES)

    def atom(self):
        c = self.r.random()
        if c < 0.45:
            return self.name()
        if c < 0.75:
            return str(self.r.randint(-3, 9))
        if c < 0.82:
            return self.r.choice(['"t"', '"ab"', "true", "false", "null", "undefined"])
        if c < 0.9 and self.funcs:
            f = self.r.choice(self.funcs)
            return "%s(%s)" % (f, ", ".join(self.expr(1) for _ in range(self.r.randint(0, 3))))
        return "[1, 2, %s]" % self.name()

    def expr(self, d=0):
        if d > 2 or self.r.random() < 0.4:
            return self.atom()
        c = self.r.random()
        if c < 0.5:
            op = self.r.choice(["+", "-", "*", "<", ">=", "==", "===", "!=", "&&", "||", "%"])
            return "(%s %s %s)" % (self.expr(d + 1), op, self.expr(d + 1))
        if c < 0.65 and self.funcs:
            f = self.r.choice(self.funcs)
            return "%s(%s)" % (f, ", ".join(self.expr(d + 1) for _ in range(self.r.randint(0, 3))))
        if c < 0.72:
            return "eval(%s)" % self.r.choice(
                ['"var %s = %d;"' % (self.name(), self.r.randint(0, 9)),
                 '"%s = %s + 1;"' % (self.name(), self.name()),
                 '"let %s = 2;"' % self.name(),
                 '"%s;"' % self.name()])
        if c < 0.78:
            return "isset(%s)" % self.name()
        if c < 0.82:
            return "typeof %s" % self.name()
        if c < 0.87:
            return "%s.length" % self.name()
        if c < 0.92:
            return "%s[%s]" % (self.name(), self.r.randint(0, 3))
        return "(%s = %s)" % (self.name(), self.expr(d + 1))

    def stmt(self, infn):
        c = self.r.random()
        if self.depth > 3:
            c = c * 0.5
        if c < 0.18:
            return "var %s = %s;" % (self.name(), self.expr())
        if c < 0.26:
            return "let %s = %s;" % (self.name(), self.expr())
        if c < 0.42:
            return "%s = %s;" % (self.name(), self.expr())
        if c < 0.5:
            return "console.println(%s);" % self.expr()
        if c < 0.6:
            self.depth += 1
            s = "if (%s) { %s } else { %s }" % (self.expr(), self.block(infn), self.block(infn))
            self.depth -= 1
            return s
        if c < 0.66:
            self.depth += 1
            v = self.name()
            s = "for (%s = 0; %s < %d; %s = %s + 1) { %s }" % (v, v, self.r.randint(0, 4), v, v,
                                                              self.block(infn))
            self.depth -= 1
            return s
        if c < 0.72 and infn:
            return "return %s;" % self.expr()
        if c < 0.8:
            return self.function()
        if c < 0.85:
            self.depth += 1
            s = "{ %s }" % self.block(infn)
            self.depth -= 1
            return s
        if c < 0.9:
            return "%s = function (%s) { %s };" % (
                self.name(), ", ".join(self.r.sample(NAMES, self.r.randint(0, 2))), self.block(True))
        return "%s;" % self.expr()

    def block(self, infn):
        return " ".join(self.stmt(infn) for _ in range(self.r.randint(0, 3)))

    def function(self):
        f = self.r.choice(["f", "g", "h", "fib", "rec"])
        params = self.r.sample(NAMES, self.r.randint(0, 3))
        if f not in self.funcs:
            self.funcs.append(f)
        self.depth += 1
        body = self.block(True)
        if self.r.random() < 0.5:
            # Recursion on a parameter, bounded or not.
            p = params[0] if params else "n"
            body += " if (%s > 0) { %s = %s(%s - 1); }" % (p, self.name(), f, p)
        self.depth -= 1
        return "function %s(%s) { %s return %s; };" % (f, ", ".join(params), body, self.expr())

    def script(self):
        lines = []
        # Most names exist globally, so that runs get past their first reads.
        for v in NAMES:
            if self.r.random() < 0.85:
                lines.append("var %s = %s;" % (v, self.r.randint(0, 12)))
        for _ in range(self.r.randint(1, 3)):
            lines.append(self.function())
        for _ in range(self.r.randint(2, 8)):
            lines.append(self.stmt(False))
        for v in NAMES[:5]:
            lines.append("console.println(isset(%s) ? %s : \"-\");" % (v, v))
        return "\n".join(lines) + "\n"


FIXED = [
    # A parameter named as the caller's local, and one missing.
    "var n = 5; var fib; function fib(n) { var r = n; if (n >= 2) { r = fib(n - 1) + fib(n - 2); } return r; }; console.println(fib(12)); console.println(n);",
    "var x = 7; function f(x, y) { return x + y; }; console.println(f(1)); console.println(f(1, 2, 3));",
    # The callee sees the caller's locals (dynamic scope) and changes them.
    "function g() { k = k + 1; return k; }; function f(k) { g(); g(); return k; }; console.println(f(3));",
    # eval defines a local of the call, then later calls reuse the scope.
    "function f(a) { eval(\"var a = 9; var b = 4;\"); return a + b; }; console.println(f(1)); console.println(f(2)); console.println(isset(b));",
    "function f(a) { { let a = 5; a = a + 1; } return a; }; console.println(f(1));",
    "function f(a) { if (a > 0) { var q = a; } return q; }; console.println(f(2)); console.println(f(0));",
    # Deep recursion ends at the call bound, the error unwinds through the calls.
    "function d(n) { return d(n + 1); }; console.println(d(0));",
    "function e(n) { if (n == 0) { return missing_name; } return e(n - 1); }; console.println(e(5));",
    # A function value outlives the call that made it.
    "var keep; function mk(a) { keep = function (b) { return a + b; }; return 1; }; mk(3); var a = 10; console.println(keep(1));",
    # Redefinition of a parameter inside the body.
    "function f(a) { var a = a + 1; a = a * 2; return a; }; console.println(f(3));",
    "function f(a, b, c) { a = 1; b = 2; c = 3; d = 4; return a + b + c; }; var d = 0; console.println(f()); console.println(d);",
    "function f(p) { return p; }; var i; for (i = 0; i < 5; i = i + 1) { console.println(f(i) + f(i * 2)); }",
    "function f(s) { return s.length + s.charCodeAt(0); }; console.println(f(\"hello\"));",
    "function f(a) { a = a + \"x\"; return a; }; console.println(f(1)); console.println(f(\"y\"));",
    "function f(arr) { arr[0] = 5; return arr[0] + arr.length; }; var q = [1, 2]; console.println(f(q)); console.println(q[0]);",
    "function outer(a) { function inner(b) { return a + b; }; return inner(2); }; console.println(outer(1)); console.println(inner(5));",
]


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(out, exist_ok=True)
    for i, text in enumerate(FIXED):
        with open(os.path.join(out, "fixed%02d.js" % i), "w") as f:
            f.write(text + "\n")
    rng = random.Random(seed)
    for i in range(count):
        with open(os.path.join(out, "gen%04d.js" % i), "w") as f:
            f.write(Gen(rng).script())


if __name__ == "__main__":
    main()
