package jtest.values;

import com.quen.vantrel.Attribute;
import com.quen.vantrel.Attributes;

/**
 * Plain sets that a Java thread keeps adding to, each name over its own
 * text: the newest set made grows to a few thousand names.
 */
public class RacingAttributes {
    private volatile Attributes current = fresh();
    private volatile boolean stop;
    private final Thread writer;

    private static Attributes fresh() {
        Attributes set = new Attributes();
        for (int i = 0; i < 64; i++) set.setAttribute("n" + i, new Attribute("n" + i), 0);
        return set;
    }

    public RacingAttributes() {
        writer = new Thread(() -> {
            while (!stop) {
                Attributes set = current;
                int n = set.size();
                String name = "n" + (n < 3000 ? n : n % 64);
                set.setAttribute(name, new Attribute(name), 0);
            }
        });
        writer.setDaemon(true);
        writer.start();
    }

    /** A new set, the one the writer adds to from now on. */
    public Attributes next() {
        Attributes set = fresh();
        current = set;
        return set;
    }

    public void stop() throws InterruptedException {
        stop = true;
        writer.join();
    }
}
