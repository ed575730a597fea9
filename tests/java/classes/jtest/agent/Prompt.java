package jtest.agent;

/** Stands for the variables of an event (object 2400); the tests send none. */
public class Prompt {
    public static final int objectID = 2400;

    public Prompt() {}
}
