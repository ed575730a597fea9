package jtest.objsec;

/** An interface whose default method a script must not reach through an implementing class. */
public interface Greeter {
    default String greet() {
        return "hello";
    }

    static String shout() {
        return "HELLO";
    }
}
