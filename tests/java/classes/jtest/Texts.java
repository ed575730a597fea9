package jtest;

/** Texts seen from Java, for the string tests. */
public final class Texts {
    private Texts() {}

    /** The code points of s, as "U+XXXX" joined by spaces. */
    public static String codePoints(String s) {
        StringBuilder b = new StringBuilder();
        s.codePoints().forEach(cp -> {
            if (b.length() > 0) b.append(' ');
            b.append(String.format("U+%04X", cp));
        });
        return b.toString();
    }

    /** A text with a character outside the Basic Multilingual Plane. */
    public static String grinning() {
        return "a\uD83D\uDE00b";
    }

    /** An unpaired high surrogate between two letters. */
    public static String lone() {
        return "x\uD83Dy";
    }
}
