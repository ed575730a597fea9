package jtest.jvm;

/** A program whose main fails, and one whose main returns. */
public final class MainThrows {
    private MainThrows() {}

    public static void main(String[] args) {
        throw new IllegalStateException("the program failed");
    }

    public static final class Returns {
        private Returns() {}

        public static void main(String[] args) {
            System.out.println("the program ran");
        }
    }
}
