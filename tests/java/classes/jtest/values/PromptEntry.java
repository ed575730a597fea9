package jtest.values;

/** The Java form of a user prompt entry (object 2402), field for field. */
public class PromptEntry {
    public static final int objectID = 2402;
    public String text1;
    public String text2;
    public int int3;
    public String[] texts4;
    public String text5;
    public String text6;

    public PromptEntry() {}
}
