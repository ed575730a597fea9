package jtest.objsec;

/** Claims the id of Probe without being registered for it. */
public class ProbeTwin {
    public static int objectID = 20201;

    public String secret() {
        return "secret";
    }
}
